#include "stt/whisper_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "common/diag.h"
#include "common/process.h"
#include "common/text.h"

namespace vl {
namespace {

constexpr uint32_t ggml_file_magic = 0x67676d6c;

// An opened model file. The open does not block and the descriptor's own type is checked, so a
// FIFO or a device named as the model is refused instead of blocking the worker.
struct ModelFile {
    UniqueFd fd;
    int64_t size = 0;
    bool at_end = false;
};

Result<ModelFile> open_model_file(const std::filesystem::path& path) {
    ModelFile file;
    file.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file.fd) return fail("failed to open " + utf8_lossy(path.native()) + ": " + os_error_text(errno));
    struct stat st {};
    if (::fstat(file.fd.get(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(utf8_lossy(path.native()) + " is not a regular file");
    int flags = ::fcntl(file.fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(os_error_text(errno));
    file.size = int64_t(st.st_size);
    return file;
}

// Reads exactly `size` bytes; false at the end of the file or on an error.
bool read_exact(int fd, void* out, size_t size) {
    auto* at = static_cast<char*>(out);
    while (size > 0) {
        ssize_t n = ::read(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= size_t(n);
    }
    return true;
}

// Walks the header of a ggml Whisper file as whisper.cpp reads it (magic, eleven
// hyper-parameters, mel filters, vocabulary) and checks that a tensor follows. whisper.cpp
// loads a file cut off before its tensors as an empty model that transcribes nothing, so an
// incomplete download would load and answer empty texts; and it takes the header's sizes as
// allocation sizes, so every declared size is held against the bytes the file has left and
// skipped over, never read. A wrong magic is left to whisper.cpp to refuse.
Result<> check_weights_follow(int fd, int64_t file_size) {
    const auto incomplete = fail("the model file ends before its weights");
    int64_t at = 0;
    auto read_u32 = [&](uint32_t& value) {
        if (!read_exact(fd, &value, 4)) return false;
        at += 4;
        return true;
    };
    // Skips `bytes` when the file still holds them.
    auto skip = [&](uint64_t bytes) {
        if (bytes > uint64_t(file_size - at)) return false;
        at += int64_t(bytes);
        return ::lseek(fd, at, SEEK_SET) == at;
    };
    uint32_t magic = 0;
    if (!read_u32(magic) || magic != ggml_file_magic) return {};
    uint32_t value = 0;
    for (int i = 0; i < 11; ++i)
        if (!read_u32(value)) return incomplete;
    uint32_t n_mel = 0, n_fft = 0;
    if (!read_u32(n_mel) || !read_u32(n_fft) || int32_t(n_mel) < 0 || int32_t(n_fft) < 0) return incomplete;
    if (!skip(uint64_t(n_mel) * n_fft * sizeof(float))) return incomplete;
    uint32_t n_vocab = 0;
    if (!read_u32(n_vocab) || int32_t(n_vocab) < 0 || uint64_t(n_vocab) * 4 > uint64_t(file_size - at))
        return incomplete;
    for (uint32_t i = 0; i < n_vocab; ++i) {
        uint32_t length = 0;
        if (!read_u32(length) || !skip(length)) return incomplete;
    }
    // The first tensor's header: dimensions, name length and type.
    return skip(12) ? Result<>{} : incomplete;
}

// whisper.cpp reads the model through this loader from the descriptor that was checked.
whisper_model_loader fd_loader(ModelFile& file) {
    whisper_model_loader loader{};
    loader.context = &file;
    loader.read = [](void* context, void* output, size_t size) {
        auto& f = *static_cast<ModelFile*>(context);
        if (!read_exact(f.fd.get(), output, size)) {
            f.at_end = true;
            std::memset(output, 0, size);
        }
        return size;
    };
    loader.eof = [](void* context) { return static_cast<ModelFile*>(context)->at_end; };
    loader.close = [](void*) {};
    return loader;
}

// whisper.cpp's and ggml's own messages: warnings and errors as one tagged line each, the
// rest (model details, the detected language of every clip) not at all.
void whisper_log(ggml_log_level level, const char* text, void*) {
    static std::mutex mutex;
    static std::string line;
    static bool keeping = false;
    std::lock_guard lock(mutex);
    if (level != GGML_LOG_LEVEL_CONT) keeping = level == GGML_LOG_LEVEL_WARN || level == GGML_LOG_LEVEL_ERROR;
    if (!keeping || !text) return;
    line += text;
    if (!line.ends_with('\n')) return;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::ranges::replace(line, '\n', ' ');
    diag("whisper", utf8_lossy(line));
    line.clear();
}

}  // namespace

Result<std::shared_ptr<whisper_context>> load_whisper_context(const std::filesystem::path& model_path) {
    const std::string prefix = "Could not load the speech model: ";
    const std::string& path = model_path.native();
    if (size_t nul = path.find('\0'); nul != std::string::npos)
        return fail(prefix + "A null byte was detected in a user-provided string. Index: " + std::to_string(nul));
    static std::once_flag log_once;
    std::call_once(log_once, [] { whisper_log_set(whisper_log, nullptr); });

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
    // A model file is outside input: whatever goes wrong while reading it is its error text.
    try {
        auto file = open_model_file(model_path);
        if (!file) {
            diag("whisper", file.error());
            return fail(prefix + "Failed to create a new whisper context.");
        }
        if (auto complete = check_weights_follow(file->fd.get(), file->size); !complete)
            return fail(prefix + complete.error());
        if (::lseek(file->fd.get(), 0, SEEK_SET) != 0) return fail(prefix + os_error_text(errno));
        whisper_model_loader loader = fd_loader(*file);
        context = whisper_init_with_params_no_state(&loader, params);
    } catch (const std::bad_alloc&) {
        return fail(prefix + "not enough memory");
    } catch (const std::exception& e) {
        return fail(prefix + e.what());
    } catch (...) {
        return fail(prefix + "unknown error");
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
    if (count > whisper_max_samples) return fail(std::string(whisper_too_long_text));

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
