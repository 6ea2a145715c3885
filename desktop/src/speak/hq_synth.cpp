/*
 * Turns one chunk of text into audio by running four ONNX models in a row. The text is normalized,
 * wrapped in language tags and mapped to token ids; from these one model predicts the length in
 * seconds and another makes an embedding. The length sets the size of a block of noise, which the
 * vector estimator refines in a fixed number of passes and the vocoder turns into samples. The
 * first failing step ends the run with its error.
 */
#include "speak/hq_synth.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "common/text.h"

namespace vl {

namespace {

// Both the number of passes and the total_step value given to the model, whose current_step runs
// from 0 to 7.
constexpr int kDenoiseSteps = 8;

// Replacements applied one after the other, each over the whole text.
constexpr std::pair<std::string_view, std::string_view> kFolds[] = {
    {"\u2013", "-"}, {"\u2011", "-"}, {"\u2014", "-"}, {"_", " "},   {"\u201C", "\""}, {"\u201D", "\""},
    {"\u2018", "'"}, {"\u2019", "'"}, {"\u00B4", "'"}, {"`", "'"},   {"[", " "},       {"]", " "},
    {"|", " "},      {"/", " "},      {"#", " "},      {"\u2192", " "}, {"\u2190", " "}, {"\u2665", ""},
    {"\u2606", ""},  {"\u2661", ""},  {"\u00A9", ""},  {"\\", ""},  {"@", " at "},
};

constexpr char32_t kClosing[] = {U'.',     U'!',     U'?',     U';',     U':',     U',',     U'\'',    U'"',
                                 U'\u201C', U'\u201D', U'\u2018', U'\u2019', U')',     U']',     U'}',     U'\u2026',
                                 U'\u3002', U'\u300D', U'\u300F', U'\u3011', U'\u3009', U'\u300B', U'\u203A', U'\u00BB'};

// The search resumes behind each match in the source text, so inserted text is not scanned again:
// replacing two quotes by one turns four into two, not one. `from` must not be empty, or the
// search would never move on.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    size_t at = 0;
    for (size_t found; (found = text.find(from, at)) != std::string_view::npos; at = found + from.size()) {
        out.append(text.substr(at, found - at));
        out.append(to);
    }
    out.append(text.substr(at));
    return out;
}

// Splits compatibility characters, so the ligature U+FB01 becomes "fi" and U+00E9 becomes "e" plus
// U+0301. If ICU reports a failure the text goes on unchanged.
std::string nfkd(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    icu::UnicodeString decomposed =
        normalizer->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size()))), status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    decomposed.toUTF8String(out);
    return out;
}

bool is_pictograph(char32_t c) { return (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF); }

// next_code_point moves pos forward, so the loop has no step of its own. The callback may append
// nothing, which drops the code point.
std::string transform_code_points(std::string_view text, auto&& keep_or_change) {
    std::string out;
    for (size_t pos = 0; pos < text.size();) keep_or_change(out, next_code_point(text, pos));
    return out;
}

// A named output of one run as float values and shape, or "no output named `{}`".
struct Output {
    std::vector<int64_t> shape;
    std::vector<float> values;
};

// The name is looked up before the run so that a missing output gets its own message. One output
// is requested, hence front(). The floats are copied because the run's tensors end with this
// function.
Result<Output> run_model(onnx::Session& session, std::span<const onnx::InputTensor> inputs, const std::string& output) {
    auto names = session.output_names();
    if (!names) return fail(names.error());
    if (std::ranges::find(*names, output) == names->end()) return fail(fmt::format("no output named `{}`", output));
    auto values = session.run(inputs, std::span(&output, 1));
    if (!values) return fail(values.error());
    auto shape = values->front().shape();
    if (!shape) return fail(shape.error());
    auto data = values->front().float_data();
    if (!data) return fail(data.error());
    return Output{std::move(*shape), std::vector<float>(data->begin(), data->end())};
}

int64_t dim(uint64_t size) { return int64_t(size); }

std::vector<int64_t> shape_of(const StyleArray& style) {
    return {dim(style.shape[0]), dim(style.shape[1]), dim(style.shape[2])};
}

}  // namespace

// The order matters: dropped or replaced characters can leave gaps, so white space is merged after
// them, and the final mark is judged on the trimmed text. "Hello — world ♥" becomes "Hello -
// world" and then "Hello - world."
std::string normalize_hq_text(std::string_view input) {
    std::string text = nfkd(input);
    for (auto [from, to] : kFolds) text = replace_all(text, from, to);
    text = transform_code_points(text, [](std::string& out, char32_t c) {
        if (!is_pictograph(c)) append_utf8(out, c);
    });
    for (std::string_view mark : {",", ".", "!", "?", ";", ":", "'"})
        text = replace_all(text, std::string(" ") + std::string(mark), mark);
    // One pass only halves a run of quotes, so it repeats until no pair is left; each pass
    // shortens the text, which ends the loop.
    for (std::string_view pair : {"\"\"", "''"})
        while (text.find(pair) != std::string::npos) text = replace_all(text, pair, pair.substr(1));

    std::string merged;
    bool in_space = false;
    for (size_t pos = 0; pos < text.size();) {
        char32_t c = next_code_point(text, pos);
        if (is_white_space(c)) {
            in_space = true;
            continue;
        }
        // The space is written when the next visible character arrives, so leading and trailing
        // white space leave nothing behind.
        if (in_space && !merged.empty()) merged += ' ';
        in_space = false;
        append_utf8(merged, c);
    }

    if (!merged.empty()) {
        // Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the last code point:
        // two bytes for U+3002, stored as E3 80 82.
        size_t last = merged.size() - 1;
        while (last > 0 && (static_cast<unsigned char>(merged[last]) & 0xC0) == 0x80) --last;
        size_t pos = last;
        char32_t end = next_code_point(merged, pos);
        if (std::ranges::find(kClosing, end) == std::end(kClosing)) merged += '.';
    }
    return merged;
}

std::vector<int64_t> hq_token_ids(const UnicodeIndexer& indexer, std::string_view text) {
    std::vector<int64_t> ids;
    for (size_t pos = 0; pos < text.size();) {
        char32_t c = next_code_point(text, pos);
        ids.push_back(c < indexer.size() ? indexer[c] : -1);
    }
    return ids;
}

Result<std::vector<float>> synthesize_hq(HqEngine& engine, std::string_view text, std::string_view lang,
                                         std::string_view voice) {
    // The tags are added after normalizing, which would turn their "/" into a space. "Hi" in "en"
    // becomes "<en>Hi.</en>", so n is 12.
    const std::string tagged = fmt::format("<{}>{}</{}>", lang, normalize_hq_text(text), lang);
    const std::vector<int64_t> ids = hq_token_ids(engine.indexer, tagged);
    const int64_t n = int64_t(ids.size());
    const std::vector<float> text_mask = ones_mask(ids.size());

    auto style = engine.styles.find(voice);
    if (style == engine.styles.end()) return fail(fmt::format("the voice {} has not been loaded", voice));
    const StyleArray& text_style = style->second.text_style;
    const StyleArray& duration_style = style->second.duration_style;

    const onnx::InputTensor duration_inputs[] = {
        onnx::InputTensor::i64("text_ids", {1, n}, ids),
        onnx::InputTensor::f32("style_dp", shape_of(duration_style), duration_style.values),
        onnx::InputTensor::f32("text_mask", {1, 1, n}, text_mask),
    };
    auto duration = run_model(engine.duration_predictor, duration_inputs, "duration");
    if (!duration) return fail(duration.error());
    if (duration->values.empty()) return fail("the voice predicted no duration");
    const float seconds = duration->values.front();
    // An endless or absurd duration would ask for more noise than any machine holds.
    if (seconds > hq_longest_chunk_seconds)
        return fail(fmt::format("the voice predicted an unusable duration ({} s)", seconds));

    const onnx::InputTensor encoder_inputs[] = {
        onnx::InputTensor::i64("text_ids", {1, n}, ids),
        onnx::InputTensor::f32("style_ttl", shape_of(text_style), text_style.values),
        onnx::InputTensor::f32("text_mask", {1, 1, n}, text_mask),
    };
    auto text_emb = run_model(engine.text_encoder, encoder_inputs, "text_emb");
    if (!text_emb) return fail(text_emb.error());
    // begin() + 3 below would run past the end of a shorter shape.
    if (text_emb->shape.size() < 3)
        return fail(fmt::format("the text encoder gave a text_emb of {} dims", text_emb->shape.size()));
    const std::vector<int64_t> text_emb_shape(text_emb->shape.begin(), text_emb->shape.begin() + 3);

    const uint64_t samples = hq_sample_count(engine.sample_rate, seconds);
    // Rounds up to whole frames: 10000 samples at 3072 per chunk give 3 full frames and a rest, so
    // 4. Zero samples still get one frame, which keeps the latent from having an empty time axis.
    // chunk_samples must not be 0.
    const uint64_t frames = std::max<uint64_t>(1, samples / engine.chunk_samples + (samples % engine.chunk_samples != 0));
    const uint64_t channels = engine.latent_channels;
    uint64_t latent_size = 0;
    // The second test keeps the size in bytes within int64_t as well.
    if (__builtin_mul_overflow(frames, channels, &latent_size) || latent_size > uint64_t(INT64_MAX) / sizeof(float))
        return fail(fmt::format("the voice's latent of {} × {} values is too large", channels, frames));

    // Advances the engine's noise state, so a later call starts from different noise; a chunk that
    // failed further up has not touched it.
    std::vector<float> latent = gaussian_noise(engine.noise_state, latent_size);
    const std::vector<float> latent_mask = ones_mask(frames);
    const std::vector<int64_t> latent_shape = {1, dim(channels), dim(frames)};
    const float total_step = float(kDenoiseSteps);
    for (int step = 0; step < kDenoiseSteps; ++step) {
        const float current_step = float(step);
        // Built anew in each pass, since latent and current_step change.
        const onnx::InputTensor inputs[] = {
            onnx::InputTensor::f32("noisy_latent", latent_shape, latent),
            onnx::InputTensor::f32("text_emb", text_emb_shape, text_emb->values),
            onnx::InputTensor::f32("style_ttl", shape_of(text_style), text_style.values),
            onnx::InputTensor::f32("latent_mask", {1, 1, dim(frames)}, latent_mask),
            onnx::InputTensor::f32("text_mask", {1, 1, n}, text_mask),
            onnx::InputTensor::f32("current_step", {1}, std::span(&current_step, 1)),
            onnx::InputTensor::f32("total_step", {1}, std::span(&total_step, 1)),
        };
        auto denoised = run_model(engine.vector_estimator, inputs, "denoised_latent");
        if (!denoised) return fail(denoised.error());
        // latent_shape is used again for the next pass and the vocoder, so the value count must
        // stay the same.
        if (denoised->values.size() != latent.size())
            return fail(fmt::format("the vector estimator gave {} values for a latent of {}", denoised->values.size(),
                                    latent.size()));
        latent = std::move(denoised->values);
    }

    const onnx::InputTensor vocoder_inputs[] = {onnx::InputTensor::f32("latent", latent_shape, latent)};
    auto wav = run_model(engine.vocoder, vocoder_inputs, "wav_tts");
    if (!wav) return fail(wav.error());
    // Cuts off what rounding up to whole frames added: of 12288 samples for 4 frames, 10000 stay.
    // A shorter wave is left as it is, and a count of 0 leaves nothing.
    if (wav->values.size() > samples) wav->values.resize(samples);
    return std::move(wav->values);
}

}  // namespace vl
