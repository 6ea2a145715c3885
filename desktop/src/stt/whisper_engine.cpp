#include "whisper_engine.h"

#include <whisper.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <fstream>
#include <thread>

#include "process.h"
#include "text.h"

namespace vl {
namespace {

constexpr uint32_t ggml_file_magic = 0x67676d6c;

// Walks the header of a ggml Whisper file as whisper.cpp reads it (magic, eleven
// hyper-parameters, mel filters, vocabulary) and checks that a tensor follows. whisper.cpp
// loads a file cut off before its tensors as an empty model that transcribes nothing, so an
// incomplete download would load and answer empty texts. Files it refuses anyway
// (unreadable, wrong magic) are left to it.
Result<> check_weights_follow(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    auto read_i32 = [&](int32_t& value) { return bool(in.read(reinterpret_cast<char*>(&value), 4)); };
    const auto incomplete = fail("the model file ends before its weights");
    uint32_t magic = 0;
    if (!in.read(reinterpret_cast<char*>(&magic), 4) || magic != ggml_file_magic) return {};
    int32_t value = 0;
    for (int i = 0; i < 11; ++i)
        if (!read_i32(value)) return incomplete;
    int32_t n_mel = 0, n_fft = 0;
    if (!read_i32(n_mel) || !read_i32(n_fft) || n_mel < 0 || n_fft < 0) return incomplete;
    std::vector<char> scratch(size_t(n_mel) * size_t(n_fft) * sizeof(float));
    if (!in.read(scratch.data(), std::streamsize(scratch.size()))) return incomplete;
    int32_t n_vocab = 0;
    if (!read_i32(n_vocab) || n_vocab < 0) return incomplete;
    for (int32_t i = 0; i < n_vocab; ++i) {
        int32_t length = 0;
        if (!read_i32(length)) return incomplete;
        scratch.resize(uint32_t(length));
        if (!in.read(scratch.data(), std::streamsize(scratch.size()))) return incomplete;
    }
    // The first tensor's header: dimensions, name length and type.
    char tensor_header[12];
    if (!in.read(tensor_header, sizeof tensor_header)) return incomplete;
    return {};
}

}  // namespace

Result<std::shared_ptr<whisper_context>> load_whisper_context(const std::filesystem::path& model_path) {
    const std::string prefix = "Could not load the speech model: ";
    std::string path = model_path.string();
    if (size_t nul = path.find('\0'); nul != std::string::npos)
        return fail(prefix + "A null byte was detected in a user-provided string. Index: " + std::to_string(nul));
    if (auto complete = check_weights_follow(model_path); !complete) return fail(prefix + complete.error());

    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    params.flash_attn = false;
    params.gpu_device = 0;
    params.dtw_token_timestamps = false;
    params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
    params.dtw_n_top = -1;
    params.dtw_aheads = {0, nullptr};
    params.dtw_mem_size = size_t(128) * 1024 * 1024;
    whisper_context* context = nullptr;
    try {
        context = whisper_init_from_file_with_params_no_state(path.c_str(), params);
    } catch (const std::exception& e) {
        return fail(prefix + e.what());
    }
    if (!context) return fail(prefix + "Failed to create a new whisper context.");
    return std::shared_ptr<whisper_context>(context, whisper_free);
}

namespace whisper_detail {

int thread_count(unsigned processors, bool word_mode) {
    if (processors == 0) return 4;
    return int(std::min(processors, word_mode ? 8u : 4u));
}

Result<std::string> language(const std::optional<std::string>& engine_language,
                             const std::optional<std::string>& call_language) {
    const std::optional<std::string>& chosen = engine_language ? engine_language : call_language;
    if (!chosen) return std::string("auto");
    if (chosen->find('\0') != std::string::npos) return fail("whisper language contains a NUL byte");
    std::string code = chosen->substr(0, chosen->find('-'));
    for (char& c : code)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return code;
}

std::string decode_error_text(int code) {
    switch (code) {
    case -1: return "Failed to calculate the spectrogram for some reason.";
    case 7: return "Failed to run the encoder.";
    case 8: return "Failed to run the decoder.";
    default: return "Generic whisper error. Varies depending on the function. Error code: " + std::to_string(code);
    }
}

WhisperResult gather(const std::vector<Segment>& segments, bool word_mode, double seconds) {
    WhisperResult result;
    const float limit = float(std::max(0.0, seconds));
    for (const Segment& segment : segments) {
        std::string text(trim_white_space(utf8_lossy(segment.text)));
        if (text.empty()) continue;
        if (!result.text.empty()) result.text += ' ';
        result.text += text;
        if (word_mode) {
            // whisper.cpp can time a segment past the end of the audio (or of its padding).
            float start = std::clamp(float(segment.t0) / 100.0f, 0.0f, limit);
            float end = std::clamp(float(segment.t1) / 100.0f, start, limit);
            result.pieces.push_back({std::move(text), start, end});
        }
    }
    return result;
}

}  // namespace whisper_detail

Result<WhisperResult> whisper_transcribe(const WhisperEngine& engine, const float* samples, size_t count,
                                         const std::optional<std::string>& language, bool word_mode) {
    std::shared_ptr<whisper_context> context = engine.context;  // held for the whole call
    auto lang = whisper_detail::language(engine.language, language);
    if (!lang) return fail(lang.error());
    if (count > size_t(INT32_MAX)) return fail("whisper decode: the audio is too long for one call");

    whisper_state* raw_state = context ? whisper_init_state(context.get()) : nullptr;
    if (!raw_state) return fail("whisper state: Failed to create a new whisper context.");
    std::unique_ptr<whisper_state, void (*)(whisper_state*)> state(raw_state, whisper_free_state);

    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.language = lang->c_str();
    params.translate = false;
    params.no_context = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.suppress_blank = true;
    params.n_threads = whisper_detail::thread_count(available_processors(), word_mode);
    if (word_mode) {
        params.token_timestamps = true;
        params.max_len = 1;
        params.split_on_word = true;
    }

    // Short buffers are lengthened with silence; longer ones go as they are.
    std::vector<float> padded;
    const float* input = samples;
    size_t input_count = count;
    if (count < whisper_min_samples) {
        padded.assign(whisper_min_samples, 0.0f);
        if (count > 0) std::copy(samples, samples + count, padded.begin());
        input = padded.data();
        input_count = padded.size();
    }

    int rc = 0;
    try {
        rc = whisper_full_with_state(context.get(), state.get(), params, input, int(input_count));
    } catch (const std::exception& e) {
        return fail(std::string("whisper decode: ") + e.what());
    } catch (...) {
        return fail("whisper decode: whisper.cpp failed without a reason");
    }
    if (rc != 0) return fail("whisper decode: " + whisper_detail::decode_error_text(rc));

    std::vector<whisper_detail::Segment> segments;
    int n = whisper_full_n_segments_from_state(state.get());
    for (int i = 0; i < n; ++i) {
        const char* text = whisper_full_get_segment_text_from_state(state.get(), i);
        if (!text) return fail("Whisper returned a null pointer.");
        segments.push_back({text, whisper_full_get_segment_t0_from_state(state.get(), i),
                            whisper_full_get_segment_t1_from_state(state.get(), i)});
    }
    return whisper_detail::gather(segments, word_mode, double(count) / 16000.0);
}

Result<std::string> run_whisper_clip(const WhisperEngine& engine, const std::optional<std::string>& language,
                                     const float* samples, size_t count) {
    auto result = whisper_transcribe(engine, samples, count, language, false);
    if (!result) return fail(result.error());
    return std::move(result->text);
}

}  // namespace vl
