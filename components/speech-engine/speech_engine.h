// Binding of the streaming speech-engine library: opened at run time, bound by symbol name,
// its handles wrapped in owned records and its texts copied into owned UTF-8 strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "speech-engine/parakeet_capi.h"

namespace vl {

// The application's "resources" folder beside its executable, which is also the folder of
// velloran-mcp, holds a copy of the engine library and the speech model that both programs use
// when the user has none of their own.
inline constexpr const char* resources_folder = "resources";
inline constexpr const char* engine_library_file = "libparakeet.so";
inline constexpr const char* bundled_model_file = "speech-model.gguf";

// The most samples one engine call takes (its count is a 32-bit int), and the text of a longer clip.
inline constexpr size_t max_samples_per_call = INT32_MAX;
inline constexpr std::string_view clip_too_long_text = "audio clip too long for a single call";

// The opened library: its fourteen entry points in binding order, then the module handle.
// Shared by every model loaded from it; the module itself is never unloaded.
struct EngineLibrary {
    capi::AbiVersionFn* abi_version = nullptr;
    capi::LoadFn* load = nullptr;
    capi::FreeFn* free = nullptr;
    capi::TranscribePcmLangFn* transcribe_pcm_lang = nullptr;
    capi::TranscribePathJsonFn* transcribe_path_json = nullptr;
    capi::TranscribePcmBatchJsonLangFn* transcribe_pcm_batch_json_lang = nullptr;
    capi::StreamBeginLangFn* stream_begin_lang = nullptr;
    capi::StreamFeedFn* stream_feed = nullptr;
    capi::StreamFinalizeFn* stream_finalize = nullptr;
    capi::StreamDrainEventsFn* stream_drain_events = nullptr;
    capi::FreeEventsFn* free_events = nullptr;
    capi::StreamFreeFn* stream_free = nullptr;
    capi::FreeStringFn* free_string = nullptr;
    capi::LastErrorFn* last_error = nullptr;
    void* module = nullptr;
};

// One loaded model; freed with the library's parakeet_capi_free when dropped.
class EngineModel {
public:
    EngineModel(std::shared_ptr<const EngineLibrary> library, void* handle)
        : library_(std::move(library)), handle_(handle) {}
    EngineModel(EngineModel&& other) noexcept
        : library_(std::move(other.library_)), handle_(std::exchange(other.handle_, nullptr)) {}
    EngineModel& operator=(EngineModel&& other) noexcept;
    EngineModel(const EngineModel&) = delete;
    EngineModel& operator=(const EngineModel&) = delete;
    ~EngineModel();

    const EngineLibrary& library() const { return *library_; }
    void* handle() const { return handle_; }

private:
    std::shared_ptr<const EngineLibrary> library_;
    void* handle_ = nullptr;
};

// One streaming recognition on a model, which must outlive it; freed when dropped.
class EngineStream {
public:
    EngineStream(const EngineModel& model, void* handle) : model_(&model), handle_(handle) {}
    EngineStream(EngineStream&& other) noexcept
        : model_(other.model_), handle_(std::exchange(other.handle_, nullptr)), finalized(other.finalized) {}
    EngineStream& operator=(EngineStream&&) = delete;
    EngineStream(const EngineStream&) = delete;
    EngineStream& operator=(const EngineStream&) = delete;
    ~EngineStream();

    const EngineModel& model() const { return *model_; }
    void* handle() const { return handle_; }

private:
    const EngineModel* model_;
    void* handle_;

public:
    bool finalized = false;
};

// What the caller keeps between the chunks of one stream to clean its text.
struct StreamTextState {
    std::string pending;              // an unfinished tag held back from the previous chunk
    bool prevEndedWithSpace = false;  // whether the last non-empty output ended with a space
};

// A language (or any text) as the library takes it: null when absent, else NUL-terminated.
class EngineCString {
public:
    explicit EngineCString(std::optional<std::string> text) : text_(std::move(text)) {}
    const char* get() const { return text_ ? text_->c_str() : nullptr; }

private:
    std::optional<std::string> text_;
};

struct StreamFeedResult {
    std::string text;
    bool end_of_utterance = false;
};

Result<std::shared_ptr<const EngineLibrary>> open_engine_library(const std::filesystem::path& path);
Result<EngineModel> load_engine_model(const std::shared_ptr<const EngineLibrary>& library,
                                      const std::filesystem::path& model_path);

// One clip in one call. `rate` in Hz; a language of nullopt goes to the library as null.
Result<std::string> transcribe_clip_text(const EngineModel& model, const float* samples, size_t count, int32_t rate,
                                         const std::optional<std::string>& language);
// The library's JSON text for one clip: an array of one {text, words: [{w, start, end}]}.
Result<std::string> transcribe_clip_json(const EngineModel& model, const float* samples, size_t count, int32_t rate,
                                         const std::optional<std::string>& language);

Result<EngineStream> begin_stream(const EngineModel& model, const std::optional<std::string>& language);
Result<StreamFeedResult> feed_stream(EngineStream& stream, const float* samples, size_t count);
Result<std::string> finalize_stream(EngineStream& stream);

// The library's last-error text for a model handle, or "unknown error".
std::string engine_last_error(const EngineLibrary& library, void* model_handle);
// "string contains an interior NUL byte" for a text with a NUL inside.
Result<EngineCString> engine_c_string(const std::optional<std::string>& text);

// Removes the engine's markup tags ("<en>", "<zh-CN>": 2 to 6 letters or hyphens).
std::string strip_engine_tags(std::string_view text);
// The text to show now for one streamed chunk; holds back a tag that may still be completing.
std::string clean_stream_text(StreamTextState& state, std::string_view chunk);
// Drops a leading space when the previous output ended with one.
void join_stream_spaces(StreamTextState& state, std::string& text);

}  // namespace vl
