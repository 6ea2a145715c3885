// Shared pieces of the session tests: an event recorder, fixture paths, private folders and
// a fake dictation sink.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "stt/stt.h"

namespace vl::test {

struct Event {
    std::string name;
    std::string payload;
};

class Recorder : public EventTarget {
public:
    Result<> emit(std::string_view event, std::string payload_json) override;
    std::vector<Event> all() const;
    // Only the events of these names, in order.
    std::vector<Event> only(const std::vector<std::string>& names) const;
    // "name payload" per event, for readable comparisons.
    std::vector<std::string> lines(const std::vector<std::string>& names) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

std::string engine_library();
std::filesystem::path engine_model(const std::string& name);  // fixtures/engine/<name>.gguf
std::filesystem::path whisper_model(const std::string& file);  // fixtures/models/<file>

// Mono 16 kHz espeak-ng speech: two sentences with a second of silence between them.
std::vector<float> engine_speech();
// The samples cut into chunks of `size` (the last one shorter).
std::vector<AudioChunk> chunks_of(const std::vector<float>& samples, size_t size);
// An audio receiver that yields these chunks and then ends.
Receiver<AudioChunk> audio_of(std::vector<AudioChunk> chunks);

// A private folder, removed with its content at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    // A copy of `source` under `name` in this folder.
    std::filesystem::path copy(const std::filesystem::path& source, const std::string& name) const;

private:
    std::filesystem::path path_;
};

// Records what it is given; fails or throws on request.
class FakeSink : public DictationSink {
public:
    struct Log {
        std::vector<std::string> calls;  // "push:<text>", "flush", "finish"
        int failures_left = 0;           // pushes that fail with "typing failed"
        bool throw_on_push = false;
    };
    explicit FakeSink(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    Result<> push_text(std::string_view text) override;
    Result<> flush() override;
    void finish() override;

private:
    std::shared_ptr<Log> log_;
};

DictationStarter fake_dictation(std::shared_ptr<FakeSink::Log> log);

}  // namespace vl::test
