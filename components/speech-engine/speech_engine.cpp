/*
 * Opens a speech-engine library, fills a table with its function pointers and runs models, whole
 * clips and streams through that table. The order of use is library, then model, then stream; a
 * stream finds the table through its model, so both must still be there when it is freed. Counts
 * and strings are checked before they cross into the library. Returned texts go through one helper
 * that copies and releases them, or turns null into an error. The last functions make no library
 * calls: they strip tags and doubled spaces from streamed text, keeping what spans two chunks in
 * StreamTextState.
 */
#include "speech-engine/speech_engine.h"

#include <climits>

#include "common/dynlib.h"
#include "common/text.h"

namespace vl {
namespace {

// Fn is deduced from the slot, so each symbol gets the type its field in EngineLibrary declares.
// On failure the slot is left as it was and error is filled, which lets the caller chain the calls
// with || and report the first missing name.
template <class Fn>
bool bind(const DynamicLibrary& module, const char* name, Fn*& slot, std::string& error) {
    auto symbol = module.function<Fn>(name);
    if (!symbol) {
        error = symbol.error();
        return false;
    }
    slot = *symbol;
    return true;
}

// Copies a text the library returned and hands it back to the library; null is a failure
// described by the library's last error for the model.
Result<std::string> take_engine_text(const EngineLibrary& library, void* model_handle, char* text) {
    if (!text) return fail(engine_last_error(library, model_handle));
    // The copy has to be complete before free_string, because text points into the library's
    // memory.
    std::string copy = utf8_lossy(text);
    library.free_string(text);
    return copy;
}

// Digits are not tag characters, so "<s1>" stays in the text.
bool is_tag_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'; }

}  // namespace

EngineModel& EngineModel::operator=(EngineModel&& other) noexcept {
    if (this != &other) {
        // The old handle is freed through the old library_, so this must come before library_ is
        // replaced; afterwards the handle would go to the other library's free.
        if (handle_) library_->free(handle_);
        library_ = std::move(other.library_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

EngineModel::~EngineModel() {
    // A moved-from model has a null handle and an empty library_, so the test also keeps the empty
    // pointer from being followed.
    if (handle_) library_->free(handle_);
}

EngineStream::~EngineStream() {
    // model_ is a plain pointer to the EngineModel object. While a stream exists, the model may be
    // neither destroyed nor moved, since a move empties its library_.
    if (handle_) model_->library().stream_free(handle_);
}

Result<std::shared_ptr<const EngineLibrary>> open_engine_library(const std::filesystem::path& path) {
    auto opened = DynamicLibrary::open(path);
    if (!opened) return fail(opened.error());
    DynamicLibrary& module = *opened;

    // In binding order; the first missing entry point closes the module again.
    EngineLibrary lib;
    std::string error;
    if (!bind(module, "parakeet_capi_abi_version", lib.abi_version, error) ||
        !bind(module, "parakeet_capi_load", lib.load, error) ||
        !bind(module, "parakeet_capi_free", lib.free, error) ||
        !bind(module, "parakeet_capi_transcribe_pcm_lang", lib.transcribe_pcm_lang, error) ||
        !bind(module, "parakeet_capi_transcribe_path_json", lib.transcribe_path_json, error) ||
        !bind(module, "parakeet_capi_transcribe_pcm_batch_json_lang", lib.transcribe_pcm_batch_json_lang, error) ||
        !bind(module, "parakeet_capi_stream_begin_lang", lib.stream_begin_lang, error) ||
        !bind(module, "parakeet_capi_stream_feed", lib.stream_feed, error) ||
        !bind(module, "parakeet_capi_stream_finalize", lib.stream_finalize, error) ||
        !bind(module, "parakeet_capi_stream_drain_events", lib.stream_drain_events, error) ||
        !bind(module, "parakeet_capi_free_events", lib.free_events, error) ||
        !bind(module, "parakeet_capi_stream_free", lib.stream_free, error) ||
        !bind(module, "parakeet_capi_free_string", lib.free_string, error) ||
        !bind(module, "parakeet_capi_last_error", lib.last_error, error))
        return fail(error);

    // Bound: from here on the module stays loaded for the life of the process, whatever follows.
    lib.module = module.release();
    int32_t version = lib.abi_version();
    // Version 4 is refused; 5 and anything newer is accepted.
    if (version < capi::required_abi_version)
        return fail("parakeet ABI version " + std::to_string(version) + " is older than required " +
                    std::to_string(capi::required_abi_version));
    return std::make_shared<const EngineLibrary>(lib);
}

Result<EngineModel> load_engine_model(const std::shared_ptr<const EngineLibrary>& library,
                                      const std::filesystem::path& model_path) {
    // The path reaches the library byte for byte; only the text shown is repaired.
    const std::string& bytes = model_path.native();
    // c_str() ends at the first NUL for the library, so without this check a path with a NUL
    // inside would load a different, shorter path.
    if (bytes.find('\0') != std::string::npos) return fail("path contains an interior NUL byte");
    void* handle = library->load(bytes.c_str());
    // There is no model handle to ask for a last error here, so the message names the path
    // instead.
    if (!handle) return fail("failed to load model " + utf8_lossy(bytes));
    return EngineModel(library, handle);
}

std::string engine_last_error(const EngineLibrary& library, void* model_handle) {
    // This text is copied but not passed to free_string, unlike those take_engine_text receives.
    const char* text = library.last_error(model_handle);
    if (!text) return "unknown error";
    return utf8_lossy(text);
}

Result<EngineCString> engine_c_string(const std::optional<std::string>& text) {
    // Without the check, "en" followed by a NUL and more text would reach the library as plain
    // "en".
    if (text && text->find('\0') != std::string::npos) return fail("string contains an interior NUL byte");
    return EngineCString(text);
}

Result<std::string> transcribe_clip_text(const EngineModel& model, const float* samples, size_t count, int32_t rate,
                                         const std::optional<std::string>& language) {
    // lang owns the characters that get() points to, so it must stay alive until the library call
    // returns.
    auto lang = engine_c_string(language);
    if (!lang) return fail(lang.error());
    // Checked before the cast below: a count above 2147483647 would not survive the conversion to
    // int32_t.
    if (count > max_samples_per_call) return fail(std::string(clip_too_long_text));
    const EngineLibrary& lib = model.library();
    char* text = lib.transcribe_pcm_lang(model.handle(), samples, static_cast<int32_t>(count), rate, 0, lang->get());
    return take_engine_text(lib, model.handle(), text);
}

Result<std::string> transcribe_clip_json(const EngineModel& model, const float* samples, size_t count, int32_t rate,
                                         const std::optional<std::string>& language) {
    auto lang = engine_c_string(language);
    if (!lang) return fail(lang.error());
    if (count > max_samples_per_call) return fail(std::string(clip_too_long_text));
    const EngineLibrary& lib = model.library();
    // A single clip is sent as a batch of one, so the lengths array has one entry that covers all
    // the samples.
    const int32_t lengths[1] = {static_cast<int32_t>(count)};
    char* json = lib.transcribe_pcm_batch_json_lang(model.handle(), samples, lengths, 1, rate, 0, lang->get());
    return take_engine_text(lib, model.handle(), json);
}

Result<EngineStream> begin_stream(const EngineModel& model, const std::optional<std::string>& language) {
    auto lang = engine_c_string(language);
    if (!lang) return fail(lang.error());
    void* handle = model.library().stream_begin_lang(model.handle(), lang->get());
    // The error is kept by model handle, since no stream exists to ask.
    if (!handle) return fail(engine_last_error(model.library(), model.handle()));
    return EngineStream(model, handle);
}

Result<StreamFeedResult> feed_stream(EngineStream& stream, const float* samples, size_t count) {
    // Only finalize_stream sets this flag. A failed feed leaves it unset, so the stream can still
    // be fed or finalized afterwards.
    if (stream.finalized) return fail("stream already finalized");
    if (count > max_samples_per_call) return fail("PCM block too large");
    const EngineModel& model = stream.model();
    int32_t end_of_utterance = 0;
    char* text = model.library().stream_feed(stream.handle(), samples, static_cast<int32_t>(count), &end_of_utterance);
    auto copied = take_engine_text(model.library(), model.handle(), text);
    if (!copied) return fail(copied.error());
    return StreamFeedResult{std::move(*copied), end_of_utterance != 0};
}

Result<std::string> finalize_stream(EngineStream& stream) {
    if (stream.finalized) return fail("stream already finalized");
    // Set first: a failed finalisation ends the stream too.
    stream.finalized = true;
    const EngineModel& model = stream.model();
    // The stream handle stays allocated after this call; the EngineStream destructor frees it.
    char* text = model.library().stream_finalize(stream.handle());
    return take_engine_text(model.library(), model.handle(), text);
}

std::string strip_engine_tags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '<') {
            size_t close = text.find('>', i + 1);
            if (close != std::string_view::npos) {
                // For "<en>" at position 0, close is 3 and inside is "en".
                std::string_view inside = text.substr(i + 1, close - i - 1);
                // The size test rejects "<>" and "<a>", which are then copied as ordinary text.
                bool tag = inside.size() >= 2 && inside.size() <= 6;
                for (char c : inside) tag = tag && is_tag_char(c);
                if (tag) {
                    i = close + 1;
                    // Removing a tag between two spaces would leave both, so one is skipped: "a
                    // <en> b" becomes "a b". In "a<en> b" the space is kept, because it is the
                    // only one between the words.
                    if (i < text.size() && text[i] == ' ' && (out.empty() || out.back() == ' ')) ++i;
                    continue;
                }
            }
        }
        // Only this one character is copied, so the search resumes right after a '<' that began no
        // tag: "<<en>" gives "<".
        out += text[i++];
    }
    return out;
}

void join_stream_spaces(StreamTextState& state, std::string& text) {
    // At most one space is removed, even when the text starts with several.
    if (state.prevEndedWithSpace && !text.empty() && text.front() == ' ') text.erase(0, 1);
    // Empty text leaves the flag alone, so a chunk that was only a tag does not forget the space
    // before it.
    if (!text.empty()) state.prevEndedWithSpace = text.back() == ' ';
}

std::string clean_stream_text(StreamTextState& state, std::string_view chunk) {
    // The held-back piece goes in front of the new chunk before tags are stripped. "Hi <e" returns
    // "Hi " and keeps "<e"; the next chunk "n> there" is then read as "<en> there" and returns
    // "there".
    std::string joined = std::exchange(state.pending, {});
    joined += chunk;
    std::string s = strip_engine_tags(joined);
    // Only the last '<' can begin an unfinished tag, since a tag cannot contain another '<'.
    size_t last_open = s.rfind('<');
    if (last_open != std::string::npos) {
        std::string_view tail = std::string_view(s).substr(last_open + 1);
        // Six characters can still be completed by a '>' in the next chunk; seven are already too
        // long. A '>' in the tail also fails the loop below, as it is no tag character.
        bool unfinished = tail.size() <= 6;
        for (char c : tail) unfinished = unfinished && is_tag_char(c);
        if (unfinished) {
            state.pending = s.substr(last_open);
            s.resize(last_open);
        }
    }
    // Runs after the tail is cut off, so the flag records the end of what is really returned, not
    // of the held-back part.
    join_stream_spaces(state, s);
    return s;
}

}  // namespace vl
