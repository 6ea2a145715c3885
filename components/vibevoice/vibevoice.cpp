/*
 * Turns queued audio into transcript segments. Loading checks the manifest, verifies the files,
 * opens two front ends and a decoder, and prefills the prompt. From then on, feeding queues
 * samples and the step function takes one window at a time: the front ends' outputs are summed
 * into embedding rows, placed between audio markers in the decoder, and followed by greedy text
 * generation. The session holds all state between calls, and a window's samples leave its queue
 * only once that window has succeeded.
 */
#include "vibevoice/vibevoice.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <numbers>
#include <string_view>
#include <unordered_set>

#include "common/process.h"
#include "common/text.h"
#include "vibevoice/artifact.h"
#include "vibevoice/manifest.h"
#include "vibevoice/speaker_labels.h"

namespace vl {

namespace fs = std::filesystem;
namespace vv = vibevoice;

namespace {

constexpr std::string_view instruction =
    "You are a helpful assistant that transcribes audio input into text output. Please transcribe the "
    "following audios streamingly with these keys: speaker, content";
constexpr size_t custom_words_limit = 4096;
constexpr size_t acoustic_channels = 64;
constexpr size_t semantic_channels = 128;

// One step of the xorshift generator and a uniform value in (0, 1].
double next_uniform(uint64_t& x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The top 53 bits fit a double exactly. Adding one keeps zero out of the range, so the
    // logarithm in next_normal stays finite.
    return double((x >> 11) + 1) * 0x1p-53;
}

// Box-Muller transform: two uniform values give one standard normal value. They are drawn in
// separate statements because the order of the draws decides the result.
double next_normal(uint64_t& x) {
    double u1 = next_uniform(x);
    double u2 = next_uniform(x);
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

// Returns the queue, counters and noise generator to their starting values, but leaves the custom
// words and the decoder's context alone; callers run prefill_prompt next to rebuild the context.
// The fixed seed makes a repeated transcription draw the same noise.
void reset(VibeVoiceSession& s) {
    s.pending_samples.clear();
    s.epoch = 0;
    s.carried_speaker.reset();
    s.epoch_samples = 0;
    s.total_samples = 0;
    s.next_seq = 0;
    s.noise_state = 7;
    s.finished = false;
    s.audio_seconds = 0;
    s.compute_seconds = 0;
}

// The token with the largest finite logit, the lowest id among equals.
Result<int32_t> greedy_token(std::span<const float> logits) {
    int32_t best = -1;
    for (size_t i = 0; i < logits.size(); ++i) {
        // A NaN taken as the best would stay there, since every comparison with it is false. For
        // NaN, 2, 5, 5 the result is index 2.
        if (!std::isfinite(logits[i])) continue;
        if (best < 0 || logits[i] > logits[size_t(best)]) best = int32_t(i);
    }
    if (best < 0) return fail("no finite logits");
    return best;
}

Result<> feed_token(IncrementalDecoder& decoder, int32_t token) {
    const int32_t ids[] = {token};
    return decoder.feed_tokens(ids);
}

// A token may end inside a multi-byte character, so partial reports show only the text before the
// first invalid or incomplete sequence. With just the byte C3 of "é" (C3 A9) decoded, nothing of
// that character appears yet. The result is a view into `bytes`.
std::string_view valid_utf8_prefix(std::string_view bytes) {
    auto error = utf8_error(bytes);
    return error ? bytes.substr(0, error->valid_up_to) : bytes;
}

// Feeds the window's embedding rows between the audio markers.
Result<> feed_audio(IncrementalDecoder& decoder, std::span<const float> embeddings) {
    if (auto r = feed_token(decoder, vv::audio_start_token); !r) return r;
    const size_t width = size_t(decoder.n_embd());
    if (width == 0 || embeddings.size() % width != 0 ||
        !std::ranges::all_of(embeddings, [](float v) { return std::isfinite(v); }))
        return fail("invalid embedding shape or non-finite value");
    const size_t rows = embeddings.size() / width;
    // Room is requested for all rows together, so a refusal comes before any of them is decoded.
    if (auto r = decoder.ensure_room(rows); !r) return r;
    for (size_t row = 0; row < rows; row += LlmContext::batch_size) {
        // The last batch takes whatever rows remain. Spans count floats, not rows, hence the
        // factor `width` below.
        size_t n = std::min<size_t>(LlmContext::batch_size, rows - row);
        if (auto r = decoder.decode_embeddings(embeddings.subspan(row * width, n * width)); !r) return r;
    }
    return feed_token(decoder, vv::audio_end_token);
}

// One window of `length` queued samples: front ends, decoder, reports. Books nothing.
Result<> transcribe_window(VibeVoiceSession& s, size_t length, uint64_t hop, const SegmentCallback& on_segment) {
    // The front ends get a fixed number of samples; a shorter last window is filled up with
    // silence.
    std::vector<float> window(vv::window_samples, 0.0f);
    std::copy_n(s.pending_samples.begin(), length, window.begin());

    TranscriptSegment segment;
    segment.seq = s.next_seq;
    segment.epoch = s.epoch;
    // The time span covers the samples consumed, not the overlap read beyond them. The first full
    // window reads 83200 samples but reports 0 to 70400 / 24000, about 2.93 s, which is where the
    // next one starts.
    segment.start = double(s.total_samples) / vv::sample_rate;
    segment.end = double(s.total_samples + hop) / vv::sample_rate;

    std::vector<float> noise = acoustic_noise(s.noise_state);
    // The semantic front end has a noise input too, but gets zeros, so only the acoustic noise
    // advances the session's generator.
    const std::vector<float> zeros(vv::frontend_rows * semantic_channels, 0.0f);
    auto embeddings = run_frontend(s.acoustic_frontend, window, noise, acoustic_channels);
    if (!embeddings) return fail(embeddings.error());
    auto semantic = run_frontend(s.semantic_frontend, window, zeros, semantic_channels);
    if (!semantic) return fail(semantic.error());
    // run_frontend has checked both outputs for the same 26 × 1536 shape, so one index fits both.
    for (size_t i = 0; i < embeddings->size(); ++i) (*embeddings)[i] += (*semantic)[i];

    IncrementalDecoder& decoder = s.text_decoder;
    if (auto r = feed_audio(decoder, *embeddings); !r) return r;

    // Setting `finished` makes check_vibevoice_audio refuse more audio. The returned error also
    // stops the step before it books the window.
    auto cancel = [&s]() -> Result<> {
        s.finished = true;
        return fail("transcription canceled");
    };
    std::string bytes;
    // Each round uses the logits left by the last fed token, which for the first round is the
    // audio end marker. Reaching the token limit ends the text normally, without an error.
    for (int n = 0; n < vv::token_limit; ++n) {
        auto logits = decoder.last_logits();
        if (!logits) return fail(logits.error());
        auto token = greedy_token(*logits);
        if (!token) return fail(token.error());
        if (*token == vv::end_of_text_token || *token == vv::text_end_token) break;
        if (*token < 0 || *token >= decoder.n_vocab()) return fail("token outside vocabulary");
        auto piece = token_piece(decoder.model(), *token);
        if (!piece) return fail(piece.error());
        bytes += *piece;
        if (auto r = feed_token(decoder, *token); !r) return r;

        segment.text = valid_utf8_prefix(bytes);
        // The whole text so far is split again for each token, starting from the speaker carried
        // into the window. The session's carried speaker stays as it was until the text is final,
        // so a label still being written cannot affect the next window.
        segment.turns = find_speaker_labels(segment.text, s.carried_speaker, true).turns;
        segment.partial = true;
        if (!on_segment(segment)) return cancel();
    }
    // The loop breaks before feeding an end token, and may also stop at the limit. Feeding the
    // marker here closes the text chunk in each of these cases before the next window's audio
    // follows.
    if (auto r = feed_token(decoder, vv::text_end_token); !r) return r;
    // While the text was growing, a cut character was simply held back; now no more bytes can
    // complete it, so it is an error.
    if (!is_valid_utf8(bytes)) return fail("model returned incomplete text");

    segment.text = std::move(bytes);
    SpeakerLabels labels = find_speaker_labels(segment.text, s.carried_speaker, false);
    segment.turns = std::move(labels.turns);
    segment.partial = false;
    s.carried_speaker = labels.speaker;
    if (!on_segment(segment)) return cancel();
    return {};
}

// The whole of a file; the system's text when it cannot be read.
Result<std::string> read_whole_file(const fs::path& path) {
    auto fd = open_regular_file(path);
    if (!fd) return fail(fd.error());
    std::string text;
    char buffer[65536];
    for (;;) {
        // A signal can interrupt the read before any data arrives; that call is repeated, while
        // other errors end the function.
        ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) break;
        text.append(buffer, size_t(n));
    }
    return text;
}

bool is_hex_digest(std::string_view digest) {
    // The cast matters: isxdigit is undefined for negative values, which a plain char above 127
    // can have.
    return digest.size() == 64 && std::ranges::all_of(digest, [](char c) { return std::isxdigit((unsigned char)c); });
}

// The loader's checks of the manifest, before any file is touched.
Result<> check_manifest(const Manifest& m) {
    if (m.schema != 1 || m.model_id != "vibevoice") return fail("unsupported VibeVoice pack");
    auto named = [&](std::string_view name) {
        return std::ranges::any_of(m.files, [&](const Artifact& a) { return a.name == name; });
    };
    // Verification covers the listed files only, so each file that the loader opens by name has to
    // be in the list.
    if (!named(m.decoder)) return fail("decoder missing from manifest");
    for (std::string_view name : {"acoustic.onnx", "acoustic.onnx.data", "semantic.onnx", "semantic.onnx.data"})
        if (!named(name)) return fail("missing frontend artifact " + std::string(name));
    // The set holds views into the names in `m.files`, which outlive it.
    std::unordered_set<std::string_view> seen;
    seen.reserve(m.files.size());
    for (const Artifact& a : m.files) {
        if (!artifact_relative_path(a.name)) return fail("invalid artifact path");
        bool repeated = !seen.insert(a.name).second;
        if (a.bytes == 0 || !is_hex_digest(a.sha256) || repeated) return fail("invalid artifact entry");
    }
    if (!m.parity_verified) return fail("VibeVoice conversion has not passed its reference check");
    return {};
}

// The marker ids are compile-time constants, so the loaded tokenizer has to map each marker text
// to exactly that one id. Otherwise feed_audio would send the wrong markers and the generation
// loop would wait for the wrong end token.
Result<> check_special_tokens(const LlmModel& model) {
    struct Special {
        std::string_view text;
        int32_t id;
    };
    for (auto [text, id] : {Special{"<|object_ref_start|>", vv::audio_start_token},
                            Special{"<|object_ref_end|>", vv::audio_end_token},
                            Special{"<|text_chunk_end|>", vv::text_end_token},
                            Special{"<|endoftext|>", vv::end_of_text_token}}) {
        auto tokens = tokenize_prompt(model, text, true);
        if (!tokens) return fail(tokens.error());
        if (tokens->size() != 1 || tokens->front() != id)
            return fail("VibeVoice tokenizer mismatch: " + std::string(text));
    }
    return {};
}

}  // namespace

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string vibevoice_prompt(std::string_view custom_words) {
    std::string prompt(instruction);
    std::string_view words = trim_white_space(custom_words);
    if (!words.empty()) {
        prompt += " and extra info: ";
        prompt += words;
    }
    prompt += '\n';
    return prompt;
}

Result<> prefill_prompt(VibeVoiceSession& s) {
    // The context is emptied first, so a failure below leaves the decoder without a prompt.
    s.text_decoder.clear();
    auto tokens = tokenize_prompt(s.text_decoder.model(), vibevoice_prompt(s.custom_words), false);
    if (!tokens) return fail(tokens.error());
    if (auto r = s.text_decoder.feed_tokens(*tokens); !r) return r;
    s.carried_speaker.reset();
    return {};
}

Result<> set_custom_words(VibeVoiceSession& s, std::string_view words) {
    if (words.size() > custom_words_limit || words.find('\0') != std::string_view::npos)
        return fail("too many custom words");
    // The words are stored before the prefill because prefill_prompt builds the prompt from the
    // session. Each later epoch reads them there again.
    s.custom_words = words;
    reset(s);
    return prefill_prompt(s);
}

Result<double> calibrate(VibeVoiceSession& s, std::span<const float> samples) {
    if (samples.size() < vv::calibration_samples) return fail("ten seconds of calibration audio required");
    // Run before the measurement, so that earlier audio and words do not influence it, and again
    // afterwards, so that the calibration audio leaves no trace in the next transcription.
    auto restart = [&s]() {
        s.custom_words.clear();
        reset(s);
        return prefill_prompt(s);
    };
    if (auto r = restart(); !r) return fail(r.error());
    std::span<const float> last = samples.last(vv::calibration_samples);
    if (!std::ranges::all_of(last, [](float v) { return std::isfinite(v); }))
        return fail("audio contains non-finite samples");
    const SegmentCallback discard = [](const TranscriptSegment&) { return true; };
    if (auto r = feed_vibevoice_samples(s, last, discard); !r) return fail(r.error());
    // Feeding runs full windows only. Of the 240000 samples, three windows consume 211200, and
    // this final step takes the remaining 28800, so the measured audio is the full ten seconds.
    if (auto r = vibevoice_step(s, true, discard); !r) return fail(r.error());
    s.finished = true;
    // Copied out here because the restart below sets both totals to zero.
    const double audio = s.audio_seconds, compute = s.compute_seconds;
    if (auto r = restart(); !r) return fail(r.error());
    // A result below 1 is faster than real time: 2.5 s of work for 10 s of audio gives 0.25. The
    // lower bound avoids a division by zero.
    return compute / std::max(audio, 1e-9);
}

Result<> vibevoice_step(VibeVoiceSession& s, bool final, const SegmentCallback& on_segment) {
    for (;;) {
        // The reserve covers a whole window: 26 rows with two markers, up to 256 generated tokens
        // and the closing marker take 285 positions, below the 300 required. Checking before each
        // window thus keeps the context from running out halfway through one.
        if (s.epoch_samples >= vv::epoch_samples || s.text_decoder.free_room() < vv::context_reserve) {
            ++s.epoch;
            s.epoch_samples = 0;
            if (auto r = prefill_prompt(s); !r) return r;
        }
        // A window must not cross the end of an epoch. After 163 full hops, 11475200 samples are
        // consumed and 44800 remain, so the next window asks for just those and the epoch ends
        // exactly at its limit.
        const uint64_t wanted = std::min<uint64_t>(vv::epoch_samples - s.epoch_samples, vv::window_samples);
        const uint64_t queued = s.pending_samples.size();
        if (queued == 0 || (queued < wanted && !final)) return {};
        const size_t length = size_t(std::min(wanted, queued));
        // A full window leaves its last 12800 samples in the queue, to be read again as the start
        // of the next one. A window of at most 70400 samples is consumed whole.
        const uint64_t hop = std::min<uint64_t>(length, vv::hop_samples);

        const double started = s.clock();
        // Returning here skips the bookkeeping below, so the queue and the sample counts still
        // describe the failed window.
        if (auto r = transcribe_window(s, length, hop, on_segment); !r) return r;
        s.audio_seconds += double(hop) / vv::sample_rate;
        // The measured time includes the calls to `on_segment`, but not the prompt prefill at the
        // start of an epoch.
        s.compute_seconds += s.clock() - started;
        ++s.next_seq;
        s.epoch_samples += hop;
        s.total_samples += hop;
        s.pending_samples.erase(s.pending_samples.begin(), s.pending_samples.begin() + ptrdiff_t(hop));
    }
}

// Callers run this before feeding, because feed_vibevoice_samples itself checks neither `finished`
// nor the sample values.
Result<> check_vibevoice_audio(const VibeVoiceSession& s, std::span<const float> samples) {
    if (s.finished) return fail("session already finished");
    if (!std::ranges::all_of(samples, [](float v) { return std::isfinite(v); }))
        return fail("audio contains non-finite samples");
    return {};
}

Result<> feed_vibevoice_samples(VibeVoiceSession& s, std::span<const float> samples,
                                const SegmentCallback& on_segment) {
    // Stepping after each piece keeps the queue short for long input: a successful step leaves
    // less than one window, so the next piece brings it to 87039 samples at most. When a step
    // fails, the pieces after it are not queued.
    for (size_t done = 0; done < samples.size(); done += vv::piece_samples) {
        auto piece = samples.subspan(done, std::min(vv::piece_samples, samples.size() - done));
        s.pending_samples.insert(s.pending_samples.end(), piece.begin(), piece.end());
        if (auto r = vibevoice_step(s, false, on_segment); !r) return r;
    }
    return {};
}

std::vector<float> acoustic_noise(uint64_t& state) {
    // One scale is drawn for the whole window and multiplies every value, so the strength of the
    // noise varies from window to window. With this draw, a call takes 1 + 26 × 64 = 1665 normal
    // values from the generator.
    const float scale = float(next_normal(state)) * 0.625f;
    std::vector<float> noise(vv::frontend_rows * acoustic_channels);
    for (float& value : noise) value = float(next_normal(state)) * scale;
    return noise;
}

Result<std::vector<float>> run_frontend(onnx::Session& frontend, std::span<const float> window,
                                        std::span<const float> noise, size_t channels) {
    const std::vector<float> pcm(window.begin(), window.end());
    const onnx::InputTensor inputs[] = {
        onnx::InputTensor::f32("pcm", {1, 1, int64_t(pcm.size())}, pcm),
        onnx::InputTensor::f32("noise", {1, int64_t(vv::frontend_rows), int64_t(channels)}, noise),
    };
    const std::string outputs[] = {"features"};
    auto values = frontend.run(inputs, outputs);
    if (!values) return fail(values.error());
    const onnx::Value& features = values->front();
    auto data = features.float_data();
    if (!data) return fail(data.error());
    auto shape = features.shape();
    if (!shape) return fail(shape.error());
    if (*shape != std::vector<int64_t>{1, int64_t(vv::frontend_rows), vv::embedding_width})
        return fail("wrong frontend output shape");
    // Copied into a vector of its own, so the result does not depend on `values`, which ends with
    // this call.
    return std::vector<float>(data->begin(), data->end());
}

Result<onnx::Session> open_onnx_session(const fs::path& folder, std::string_view file) {
    onnx::SessionOptions options;
    options.intra_op_threads = 4;
    options.inter_op_threads = 1;
    return onnx::Session::open(folder / file, options);
}

std::vector<float> f32_from_le_bytes(std::span<const uint8_t> bytes) {
    std::vector<float> samples(bytes.size() / 4);
    for (size_t i = 0; i < samples.size(); ++i) {
        const uint8_t* b = bytes.data() + 4 * i;
        // Combining the bytes by shifts gives the same value on any host byte order: 00 00 80 3F
        // becomes 0x3F800000, which is 1.0.
        samples[i] = std::bit_cast<float>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                                          uint32_t(b[3]) << 24);
    }
    return samples;
}

Result<VibeVoiceSession> load_vibevoice_pack(const fs::path& manifest_path, const fs::path& runtime_dir, bool gpu) {
    auto text = read_whole_file(manifest_path);
    if (!text) return fail(text.error());
    auto manifest = read_manifest(*text);
    if (!manifest) return fail(manifest.error());
    if (auto r = check_manifest(*manifest); !r) return fail(r.error());
    if (manifest_path.empty() || !manifest_path.has_filename()) return fail("pack directory missing");
    const fs::path folder = manifest_path.parent_path();

    // The entry rules take a digest in either case; verification compares exactly.
    std::vector<Artifact> files = manifest->files;
    for (Artifact& a : files)
        for (char& c : a.sha256) c = char(std::tolower((unsigned char)c));
    // Verification comes before the model files are opened, so a damaged file is reported here and
    // not by a runtime trying to parse it.
    if (auto r = verify_artifact(files, folder, true); !r) return fail(r.error());

    auto acoustic = open_onnx_session(folder, "acoustic.onnx");
    if (!acoustic) return fail(acoustic.error());
    auto semantic = open_onnx_session(folder, "semantic.onnx");
    if (!semantic) return fail(semantic.error());

    auto backend = init_llm_backend(runtime_dir);
    if (!backend) return fail(backend.error());
    // A request for the graphics device is only a preference: without support the decoder loads
    // with 0 layers offloaded instead of failing, and the session's `uses_gpu` records the
    // outcome.
    const bool offload = gpu && llm_supports_gpu_offload(**backend);
    // The path can be dereferenced without a test because check_manifest has required the decoder
    // to be a listed file and each listed name to give a valid relative path.
    auto model = load_llm_model(*backend, folder / *artifact_relative_path(manifest->decoder), offload ? -1 : 0);
    if (!model) return fail(model.error());
    auto decoder = new_incremental_decoder(std::move(*model));
    if (!decoder) return fail(decoder.error());
    // Positions run up to the context's size: a decoder trained for fewer (a shorter position
    // table) would end the process in the runtime once they pass it.
    if (decoder->n_embd() != vv::embedding_width || decoder->n_vocab() != vv::vocabulary_size ||
        decoder->model().n_ctx_train() < int32_t(IncrementalDecoder::context_size))
        return fail("wrong VibeVoice decoder dimensions");
    if (auto r = check_special_tokens(decoder->model()); !r) return fail(r.error());

    VibeVoiceSession session(std::move(*acoustic), std::move(*semantic), std::move(*decoder), offload);
    if (auto r = set_custom_words(session, ""); !r) return fail(r.error());
    return session;
}

}  // namespace vl
