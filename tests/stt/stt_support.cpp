/*
 * Supplies the fakes and fixtures that the session tests run on: a recorder that stands in for the
 * app, audio cut into chunks and queued on a channel, temporary folders, and a dictation sink with
 * a scripted outcome. The recorder guards its list with a mutex, so events may arrive from another
 * thread while a test reads. A fake sink writes to a log it shares with the test, so the calls can
 * still be read after the session has dropped the sink.
 */
#include "stt_support.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "tests/fixtures/audio/audio_fixtures.h"

namespace vl::test {
namespace fs = std::filesystem;

Result<> Recorder::emit(std::string_view event, std::string payload_json) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload_json)});
    return {};
}

std::vector<Event> Recorder::all() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<Event> Recorder::only(const std::vector<std::string>& names) const {
    std::vector<Event> out;
    // `all()` takes the lock and returns a copy, so the filtering runs unlocked. Locking here as
    // well would deadlock, as the mutex isn't recursive.
    for (const Event& e : all())
        for (const std::string& n : names)
            if (e.name == n) out.push_back(e);
    return out;
}

std::vector<std::string> Recorder::lines(const std::vector<std::string>& names) const {
    std::vector<std::string> out;
    for (const Event& e : only(names)) out.push_back(e.name + " " + e.payload);
    return out;
}

void Recorder::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

std::string engine_library() { return ENGINE_LIBRARY; }
fs::path engine_model(const std::string& name) { return fs::path(ENGINE_FIXTURES) / (name + ".gguf"); }
fs::path whisper_model(const std::string& file) { return fs::path(MODEL_FIXTURES) / file; }

std::vector<float> engine_speech() {
    auto samples = fixture::read_f32_file(fs::path(ENGINE_FIXTURES) / "speech.f32");
    if (!samples) throw std::runtime_error(samples.error());
    return *samples;
}

// 6000 samples with `size` 2560 give chunks of 2560, 2560 and 880; no samples give no chunks.
// `size` must be above zero, or the loop never advances.
std::vector<AudioChunk> chunks_of(const std::vector<float>& samples, size_t size) {
    std::vector<AudioChunk> chunks;
    for (size_t i = 0; i < samples.size(); i += size)
        chunks.emplace_back(samples.begin() + i, samples.begin() + std::min(samples.size(), i + size));
    return chunks;
}

Receiver<AudioChunk> audio_of(std::vector<AudioChunk> chunks) {
    auto channel = make_channel<AudioChunk>();
    // Everything is queued before the receiver is handed out. The sender dies with `channel` on
    // return, and that ends the audio for the reader.
    for (AudioChunk& c : chunks) (void)channel.sender.send(std::move(c));
    return std::move(channel.receiver);
}

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velloran-stt-XXXXXX").string();
    // `mkdtemp` writes the final name over the X's in place, so it needs the string's own buffer.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The overload with an error code doesn't throw for a file system error, which matters in a
    // destructor.
    fs::remove_all(path_, ignored);
}

fs::path TempDir::copy(const fs::path& source, const std::string& name) const {
    fs::path target = path_ / name;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    return target;
}

Result<> FakeSink::push_text(std::string_view text) {
    // Logged before the outcome is decided, so pushes that throw or fail are in the log too. A
    // throw uses up none of the failures.
    log_->calls.push_back("push:" + std::string(text));
    if (log_->throw_on_push) throw std::runtime_error("the sink broke");
    if (log_->failures_left > 0) {
        --log_->failures_left;
        return fail("typing failed");
    }
    return {};
}

Result<> FakeSink::flush() {
    log_->calls.push_back("flush");
    return {};
}

void FakeSink::finish() { log_->calls.push_back("finish"); }

DictationStarter fake_dictation(std::shared_ptr<FakeSink::Log> log) {
    // Each start makes a new sink, but all of them write to the one log.
    return [log](EventTarget&, const DictationOptions&) -> Result<std::unique_ptr<DictationSink>> {
        return std::make_unique<FakeSink>(log);
    };
}

}  // namespace vl::test
