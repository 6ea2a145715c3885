// Our stand-in for the streaming speech-engine library. It recognizes no words: it finds bursts
// of sound by their energy and names each burst with the next word of the model file's word
// list, so that every path of the engine's C interface (clips, batch JSON, streams, end of
// utterance, language, failures) can run for real through dynamic loading.
//
// The model file is a GGUF file whose metadata configures the library (all keys optional but
// the architecture):
//   general.architecture  "parakeet-standin"
//   standin.words         array of strings, named in turn, one per burst
//   standin.threshold     f32, RMS of a 10 ms frame above which it counts as sound (0.02)
//   standin.min_burst_ms  u32, shortest burst that names a word (40)
//   standin.gap_ms        u32, silence that ends a burst (120)
//   standin.eou_ms        u32, silence after a burst that ends the utterance (500)
//   standin.tags          bool, begin each utterance with a "<lang>" markup tag
//   standin.split_tags    bool, split that tag across two stream results
//   standin.invalid_utf8  bool, end every text result with a byte that is not UTF-8
//   standin.fail_load, standin.fail_transcribe, standin.null_stream, standin.invalid_json,
//   standin.null_last_error (bool) and standin.fail_feed_at (u32, 1-based call number):
//   failure knobs for tests.
//   standin.throw_feed_at (u32, 1-based call number): that feed call throws a C++ exception, an
//   engine fault that unwinds into the caller.
//   standin.fault_once (bool): the feed knobs fire in the first stream of the process only, also
//   after the library was unloaded and loaded again.
#include <dlfcn.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "speech-engine/parakeet_capi.h"

#ifndef PARAKEET_STANDIN_ABI
#define PARAKEET_STANDIN_ABI 5
#endif

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Config {
    std::vector<std::string> words{"alpha", "bravo", "charlie", "delta", "echo"};
    float threshold = 0.02f;
    uint32_t min_burst_ms = 40;
    uint32_t gap_ms = 120;
    uint32_t eou_ms = 500;
    bool tags = false;
    bool split_tags = false;
    bool invalid_utf8 = false;
    bool fail_load = false;
    bool fail_transcribe = false;
    bool null_stream = false;
    bool invalid_json = false;
    bool null_last_error = false;
    uint32_t fail_feed_at = 0;
    uint32_t throw_feed_at = 0;
    bool fault_once = false;
};

struct Model {
    Config config;
    std::string last_error;
};

// The text of the last failed load, reported for a null model handle.
std::string load_error;

// ---- GGUF metadata reader -------------------------------------------------------------------

class GgufReader {
public:
    explicit GgufReader(std::string_view bytes) : data_(bytes) {}

    bool ok() const { return ok_; }

    template <class T>
    T scalar() {
        T value{};
        if (pos_ + sizeof(T) > data_.size()) {
            ok_ = false;
            return value;
        }
        std::memcpy(&value, data_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return value;
    }

    std::string string() {
        uint64_t length = scalar<uint64_t>();
        if (!ok_ || length > data_.size() - pos_) {
            ok_ = false;
            return {};
        }
        std::string s(data_.substr(pos_, length));
        pos_ += length;
        return s;
    }

    // Skips a value of a type this library does not read.
    void skip(uint32_t type) {
        static const size_t sizes[] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};
        if (type == 8) {
            string();
        } else if (type == 9) {
            uint32_t element = scalar<uint32_t>();
            uint64_t count = scalar<uint64_t>();
            for (uint64_t i = 0; ok_ && i < count; ++i) skip(element);
        } else if (type < 13) {
            if (sizes[type] > data_.size() - pos_) ok_ = false;
            else pos_ += sizes[type];
        } else {
            ok_ = false;
        }
    }

private:
    std::string_view data_;
    size_t pos_ = 0;
    bool ok_ = true;
};

constexpr uint32_t gguf_u32 = 4, gguf_f32 = 6, gguf_bool = 7, gguf_string = 8, gguf_array = 9;

std::optional<Config> read_model_file(const char* path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::string("cannot open model file ") + path;
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    GgufReader r(bytes);
    uint32_t magic = r.scalar<uint32_t>();
    uint32_t version = r.scalar<uint32_t>();
    r.scalar<uint64_t>();  // tensor count: the stand-in has no tensors to read
    uint64_t kv_count = r.scalar<uint64_t>();
    if (!r.ok() || magic != 0x46554747u || version != 3) {
        error = "not a GGUF version 3 file";
        return std::nullopt;
    }
    Config config;
    std::string architecture;
    for (uint64_t i = 0; r.ok() && i < kv_count; ++i) {
        std::string key = r.string();
        uint32_t type = r.scalar<uint32_t>();
        if (!r.ok()) break;
        if (key == "general.architecture" && type == gguf_string) {
            architecture = r.string();
        } else if (key == "standin.words" && type == gguf_array) {
            uint32_t element = r.scalar<uint32_t>();
            uint64_t count = r.scalar<uint64_t>();
            config.words.clear();
            for (uint64_t k = 0; r.ok() && k < count; ++k) {
                if (element == gguf_string) config.words.push_back(r.string());
                else r.skip(element);
            }
        } else if (type == gguf_bool) {
            bool value = r.scalar<uint8_t>() != 0;
            if (key == "standin.tags") config.tags = value;
            else if (key == "standin.split_tags") config.split_tags = value;
            else if (key == "standin.invalid_utf8") config.invalid_utf8 = value;
            else if (key == "standin.fail_load") config.fail_load = value;
            else if (key == "standin.fail_transcribe") config.fail_transcribe = value;
            else if (key == "standin.null_stream") config.null_stream = value;
            else if (key == "standin.invalid_json") config.invalid_json = value;
            else if (key == "standin.null_last_error") config.null_last_error = value;
            else if (key == "standin.fault_once") config.fault_once = value;
        } else if (type == gguf_u32) {
            uint32_t value = r.scalar<uint32_t>();
            if (key == "standin.min_burst_ms") config.min_burst_ms = value;
            else if (key == "standin.gap_ms") config.gap_ms = value;
            else if (key == "standin.eou_ms") config.eou_ms = value;
            else if (key == "standin.fail_feed_at") config.fail_feed_at = value;
            else if (key == "standin.throw_feed_at") config.throw_feed_at = value;
        } else if (type == gguf_f32 && key == "standin.threshold") {
            config.threshold = r.scalar<float>();
        } else {
            r.skip(type);
        }
    }
    if (!r.ok()) {
        error = "truncated GGUF metadata";
        return std::nullopt;
    }
    if (architecture != "parakeet-standin") {
        error = "unsupported model architecture '" + architecture + "'";
        return std::nullopt;
    }
    if (config.words.empty()) config.words.push_back("word");
    if (config.fail_load) {
        error = "the model file asks to fail loading";
        return std::nullopt;
    }
    return config;
}

// ---- Energy segmentation --------------------------------------------------------------------

struct Burst {
    double start = 0, end = 0;  // seconds
};

// Finds bursts of sound frame by frame (10 ms frames), across any number of calls.
class Segmenter {
public:
    struct Events {
        int words = 0;              // bursts that became long enough to name a word
        bool end_of_utterance = false;
        std::vector<Burst> ended;   // bursts that ended, with their times
    };

    Segmenter(const Config& config, int32_t rate)
        : rate_(rate > 0 ? rate : 16000),
          frame_(std::max<int64_t>(1, rate_ / 100)),
          min_frames_(std::max<int64_t>(1, config.min_burst_ms / 10)),
          gap_frames_(std::max<int64_t>(1, config.gap_ms / 10)),
          eou_frames_(std::max<int64_t>(1, config.eou_ms / 10)),
          threshold_(config.threshold) {}

    Events push(const float* samples, int64_t count) {
        Events events;
        for (int64_t i = 0; i < count; ++i) {
            float s = samples[i];
            energy_ += std::isfinite(s) ? double(s) * s : 0.0;
            if (++filled_ == frame_) {
                frame(std::sqrt(energy_ / double(frame_)) > threshold_, events);
                energy_ = 0;
                filled_ = 0;
            }
        }
        return events;
    }

    // Ends the audio: a burst still sounding ends at its last loud frame.
    Events finish() {
        Events events;
        if (filled_ > 0) {
            frame(std::sqrt(energy_ / double(filled_)) > threshold_, events);
            filled_ = 0;
            energy_ = 0;
        }
        if (in_burst_ && confirmed_) events.ended.push_back(burst_times());
        in_burst_ = false;
        return events;
    }

private:
    void frame(bool loud, Events& events) {
        if (loud) {
            if (!in_burst_) {
                in_burst_ = true;
                confirmed_ = false;
                burst_start_ = index_;
            }
            last_loud_ = index_;
            if (!confirmed_ && index_ - burst_start_ + 1 >= min_frames_) {
                confirmed_ = true;
                utterance_open_ = true;
                ++events.words;
            }
        } else {
            if (in_burst_ && index_ - last_loud_ >= gap_frames_) {
                if (confirmed_) events.ended.push_back(burst_times());
                in_burst_ = false;
            }
            if (utterance_open_ && !in_burst_ && index_ - last_loud_ >= eou_frames_) {
                utterance_open_ = false;
                events.end_of_utterance = true;
            }
        }
        ++index_;
    }

    Burst burst_times() const {
        double per_frame = double(frame_) / double(rate_);
        return {burst_start_ * per_frame, (last_loud_ + 1) * per_frame};
    }

    int64_t rate_, frame_, min_frames_, gap_frames_, eou_frames_;
    float threshold_;
    double energy_ = 0;
    int64_t filled_ = 0;
    int64_t index_ = 0;
    bool in_burst_ = false, confirmed_ = false, utterance_open_ = false;
    int64_t burst_start_ = 0, last_loud_ = 0;
};

std::vector<Burst> segment_clip(const Config& config, const float* samples, int64_t count, int32_t rate) {
    Segmenter segmenter(config, rate);
    std::vector<Burst> bursts = segmenter.push(samples, count).ended;
    for (const Burst& b : segmenter.finish().ended) bursts.push_back(b);
    return bursts;
}

// ---- Feed faults ----------------------------------------------------------------------------

// Whether a fault_once knob has fired in this process. The library pins itself in memory when
// it fires, so that the flag outlives an unload and the next load (an engine reload).
std::atomic<bool> fault_fired{false};

void pin_library() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&pin_library), &info) && info.dli_fname)
        (void)dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

// Whether feed call `call` of a stream is to fail by `at` (0: never), minding fault_once.
bool feed_fault_due(const Config& config, uint32_t at, uint32_t call) {
    if (at == 0 || call != at) return false;
    if (!config.fault_once) return true;
    if (fault_fired.exchange(true)) return false;
    pin_library();
    return true;
}

// ---- Results --------------------------------------------------------------------------------

char* give(std::string text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// The markup tag an utterance begins with: the language when it looks like a tag, else "en".
std::string language_tag(const std::optional<std::string>& language) {
    if (language && language->size() >= 2 && language->size() <= 6) {
        bool letters = true;
        for (char c : *language)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) letters = false;
        if (letters) return "<" + *language + ">";
    }
    return "<en>";
}

std::optional<std::string> language_of(const char* language) {
    if (!language) return std::nullopt;
    return std::string(language);
}

std::string finish_text(const Config& config, std::string text) {
    if (config.invalid_utf8) text += '\xff';
    return text;
}

struct Stream {
    Model* model;
    std::optional<std::string> language;
    Segmenter segmenter;
    size_t next_word = 0;
    bool utterance_started = false;
    uint32_t feeds = 0;
    std::string carried;  // the second half of a split tag and what follows it

    // The text of the words and utterance ends of one step.
    std::string render(const Segmenter::Events& events, bool last) {
        const Config& config = model->config;
        std::string text = std::move(carried);
        carried.clear();
        for (int i = 0; i < events.words; ++i) {
            std::string word = " " + config.words[next_word++ % config.words.size()];
            if (!utterance_started && config.tags) {
                // The tag comes as a piece of its own, with a space before it like any word.
                std::string tag = language_tag(language);
                text += ' ';
                if (config.split_tags && !last) {
                    text += tag.substr(0, 2);
                    carried = tag.substr(2) + word;
                    utterance_started = true;
                    continue;
                }
                text += tag;
            }
            utterance_started = true;
            if (!carried.empty()) carried += word;
            else text += word;
        }
        if (events.end_of_utterance) utterance_started = false;
        return text;
    }
};

}  // namespace

// ---- The C interface ------------------------------------------------------------------------

EXPORT int32_t parakeet_capi_abi_version(void) { return PARAKEET_STANDIN_ABI; }

EXPORT void* parakeet_capi_load(const char* path) {
    if (!path) {
        load_error = "no model path";
        return nullptr;
    }
    std::optional<Config> config = read_model_file(path, load_error);
    if (!config) return nullptr;
    return new Model{std::move(*config), {}};
}

EXPORT void parakeet_capi_free(void* model) { delete static_cast<Model*>(model); }

EXPORT char* parakeet_capi_transcribe_pcm_lang(void* handle, const float* samples, int32_t count, int32_t rate,
                                               int32_t, const char* language) {
    auto* model = static_cast<Model*>(handle);
    if (!model) return nullptr;
    if (model->config.fail_transcribe) {
        model->last_error = "the model file asks to fail transcription";
        return nullptr;
    }
    if (count < 0 || (count > 0 && !samples) || rate <= 0) {
        model->last_error = "invalid audio buffer";
        return nullptr;
    }
    std::vector<Burst> bursts = segment_clip(model->config, samples, count, rate);
    std::string text;
    if (model->config.tags && !bursts.empty()) text = language_tag(language_of(language)) + " ";
    for (size_t i = 0; i < bursts.size(); ++i) {
        if (i) text += ' ';
        text += model->config.words[i % model->config.words.size()];
    }
    return give(finish_text(model->config, text));
}

EXPORT char* parakeet_capi_transcribe_path_json(void* handle, const char*, int32_t, const char*) {
    if (auto* model = static_cast<Model*>(handle)) model->last_error = "reading audio files is not supported";
    return nullptr;
}

EXPORT char* parakeet_capi_transcribe_pcm_batch_json_lang(void* handle, const float* samples, const int32_t* lengths,
                                                          int32_t clips, int32_t rate, int32_t,
                                                          const char* language) {
    auto* model = static_cast<Model*>(handle);
    if (!model) return nullptr;
    const Config& config = model->config;
    if (config.fail_transcribe) {
        model->last_error = "the model file asks to fail transcription";
        return nullptr;
    }
    if (clips < 0 || (clips > 0 && !lengths) || rate <= 0) {
        model->last_error = "invalid clip list";
        return nullptr;
    }
    if (config.invalid_json) return give("[{\"text\": \"unterminated");
    nlohmann::json out = nlohmann::json::array();
    int64_t offset = 0;
    for (int32_t c = 0; c < clips; ++c) {
        if (lengths[c] < 0 || (lengths[c] > 0 && !samples)) {
            model->last_error = "invalid clip length";
            return nullptr;
        }
        std::vector<Burst> bursts = segment_clip(config, samples + offset, lengths[c], rate);
        offset += lengths[c];
        std::string text;
        nlohmann::json words = nlohmann::json::array();
        for (size_t i = 0; i < bursts.size(); ++i) {
            const std::string& w = config.words[i % config.words.size()];
            if (i) text += ' ';
            text += w;
            words.push_back({{"w", w}, {"start", bursts[i].start}, {"end", bursts[i].end}});
        }
        nlohmann::json clip = {{"text", text}, {"words", words}};
        clip["language"] = language ? nlohmann::json(language) : nlohmann::json(nullptr);
        out.push_back(std::move(clip));
    }
    return give(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

EXPORT void* parakeet_capi_stream_begin_lang(void* handle, const char* language) {
    auto* model = static_cast<Model*>(handle);
    if (!model) return nullptr;
    if (model->config.null_stream) {
        model->last_error = "the model file asks to refuse streams";
        return nullptr;
    }
    return new Stream{model, language_of(language), Segmenter(model->config, 16000)};
}

EXPORT char* parakeet_capi_stream_feed(void* handle, const float* samples, int32_t count, int32_t* end_of_utterance) {
    auto* stream = static_cast<Stream*>(handle);
    if (!stream) return nullptr;
    Model* model = stream->model;
    ++stream->feeds;
    if (feed_fault_due(model->config, model->config.throw_feed_at, stream->feeds))
        throw std::runtime_error("the model file asks to throw from feed call " + std::to_string(stream->feeds));
    if (feed_fault_due(model->config, model->config.fail_feed_at, stream->feeds)) {
        model->last_error = "the model file asks to fail feed call " + std::to_string(stream->feeds);
        return nullptr;
    }
    if (count < 0 || (count > 0 && !samples)) {
        model->last_error = "invalid audio block";
        return nullptr;
    }
    Segmenter::Events events = stream->segmenter.push(samples, count);
    if (end_of_utterance) *end_of_utterance = events.end_of_utterance ? 1 : 0;
    return give(finish_text(model->config, stream->render(events, false)));
}

EXPORT char* parakeet_capi_stream_finalize(void* handle) {
    auto* stream = static_cast<Stream*>(handle);
    if (!stream) return nullptr;
    Segmenter::Events events = stream->segmenter.finish();
    return give(finish_text(stream->model->config, stream->render(events, true)));
}

EXPORT void* parakeet_capi_stream_drain_events(void*) { return nullptr; }

#ifndef PARAKEET_STANDIN_OMIT_FREE_EVENTS
EXPORT void parakeet_capi_free_events(void*) {}
#endif

EXPORT void parakeet_capi_stream_free(void* stream) { delete static_cast<Stream*>(stream); }

EXPORT void parakeet_capi_free_string(char* text) { std::free(text); }

EXPORT const char* parakeet_capi_last_error(void* handle) {
    auto* model = static_cast<Model*>(handle);
    if (!model) return load_error.empty() ? nullptr : load_error.c_str();
    if (model->config.null_last_error || model->last_error.empty()) return nullptr;
    return model->last_error.c_str();
}

// The exports must keep the exact types the binding resolves.
static_assert(std::is_same_v<decltype(parakeet_capi_abi_version), vl::capi::AbiVersionFn>);
static_assert(std::is_same_v<decltype(parakeet_capi_load), vl::capi::LoadFn>);
static_assert(std::is_same_v<decltype(parakeet_capi_free), vl::capi::FreeFn>);
static_assert(std::is_same_v<decltype(parakeet_capi_transcribe_pcm_lang), vl::capi::TranscribePcmLangFn>);
static_assert(std::is_same_v<decltype(parakeet_capi_transcribe_path_json), vl::capi::TranscribePathJsonFn>);
static_assert(std::is_same_v<decltype(parakeet_capi_transcribe_pcm_batch_json_lang),
                             vl::capi::TranscribePcmBatchJsonLangFn>);
static_assert(std::is_same_v<decltype(parakeet_capi_stream_begin_lang), vl::capi::StreamBeginLangFn>);
static_assert(std::is_same_v<decltype(parakeet_capi_stream_feed), vl::capi::StreamFeedFn>);
static_assert(std::is_same_v<decltype(parakeet_capi_stream_finalize), vl::capi::StreamFinalizeFn>);
static_assert(std::is_same_v<decltype(parakeet_capi_stream_drain_events), vl::capi::StreamDrainEventsFn>);
static_assert(std::is_same_v<decltype(parakeet_capi_stream_free), vl::capi::StreamFreeFn>);
static_assert(std::is_same_v<decltype(parakeet_capi_free_string), vl::capi::FreeStringFn>);
static_assert(std::is_same_v<decltype(parakeet_capi_last_error), vl::capi::LastErrorFn>);
