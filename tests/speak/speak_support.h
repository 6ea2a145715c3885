// What the spoken-translation tests share: a private data folder for voice packs and dumps, a
// voice whose sentences a test can hold, fail or time, and the events as the pages see them.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "speak/speak_worker.h"
#include "tests/fixtures/audio/pulse_harness.h"
#include "tests/fixtures/speak/fake_output.h"
#include "tests/fixtures/speak/voice_packs.h"
#include "tests/library/scratch_dir.h"

namespace vl::testing {

using namespace std::chrono_literals;

// HOME and the data folders in a scratch folder; no pack installed yet.
class SpeakData {
public:
    SpeakData() {
        for (const char* name : {"STT_TTS_ROOT", "STT_SPEAK_DUMP"}) unsetenv(name);
        setenv("HOME", scratch_.path().c_str(), 1);
        setenv("XDG_DATA_HOME", (scratch_.path() / "local").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (scratch_.path() / "roaming").c_str(), 1);
    }
    ~SpeakData() { unsetenv("STT_SPEAK_DUMP"); }

    std::filesystem::path data() const { return scratch_.path() / "local" / "com.olvenmark.stt"; }
    std::filesystem::path pack(const char* folder) const { return data() / "llm" / "tts" / folder; }
    // Timing lines and WAV dumps from now on.
    void dump() const { setenv("STT_SPEAK_DUMP", "1", 1); }
    std::string timings() const { return fixture::read_file(data() / "speak" / "timings.log"); }

private:
    ScratchDir scratch_{"speak"};
};

// A voice that speaks every sentence as `samples` samples of 0.25 at `rate`, unless the test
// holds its text (the synthesis then waits for release) or fails it.
class ScriptedVoice {
public:
    uint32_t rate = 24000;
    size_t samples = 2400;
    // Called on the worker's thread as each synthesis returns.
    std::function<void()> returning;

    SpeakSynthesizer synthesizer() {
        return [this](VoiceEngine&, std::string_view, std::string_view, std::string_view text) {
            return speak(std::string(text));
        };
    }
    void hold(const std::string& text) {
        std::lock_guard lock(mutex_);
        held_.insert(text);
    }
    void release(const std::string& text) {
        std::lock_guard lock(mutex_);
        held_.erase(text);
        changed_.notify_all();
    }
    void fail(const std::string& text, const std::string& error) {
        std::lock_guard lock(mutex_);
        failures_[text] = error;
    }
    // Whether the synthesis of `text` has begun within 10 s.
    bool wait_started(const std::string& text) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return started_.count(text) > 0; });
    }
    std::vector<std::string> spoken() {
        std::lock_guard lock(mutex_);
        return order_;
    }

private:
    Result<SynthesizedAudio> speak(const std::string& text) {
        std::unique_lock lock(mutex_);
        started_.insert(text);
        order_.push_back(text);
        changed_.notify_all();
        changed_.wait(lock, [&] { return held_.count(text) == 0; });
        if (auto f = failures_.find(text); f != failures_.end()) return vl::fail(f->second);
        SynthesizedAudio audio{std::vector<float>(samples, 0.25f), rate};
        lock.unlock();
        if (returning) returning();
        return audio;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> held_, started_;
    std::vector<std::string> order_;
    std::map<std::string, std::string> failures_;
};

// A private PulseAudio daemon whose default output is the float null sink "speakers" ("Speakers"),
// used by this process's own clients.
inline Result<std::unique_ptr<fixture::PulseServer>> start_speakers(uint32_t rate, uint32_t channels) {
    auto server = fixture::PulseServer::start();
    if (!server) return vl::fail(server.error());
    if (auto added = (*server)->add_null_sink({"speakers", "Speakers", "float32le", rate, channels}); !added)
        return vl::fail(added.error());
    if (auto chosen = (*server)->set_default_sink("speakers"); !chosen) return vl::fail(chosen.error());
    (*server)->use_in_this_process();
    return server;
}

inline SpeakRequest speak_request(uint64_t id, std::string lang, std::string text) {
    SpeakRequest::Speak s;
    s.id = id;
    s.lang = std::move(lang);
    s.text = std::move(text);
    return SpeakRequest{std::move(s)};
}

// Gathers the events sent into `seen` until `event` is among them; false after `limit`.
inline bool wait_for_event(fixture::EventLog& events, std::vector<std::string>& seen, const std::string& event,
                           std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        for (auto& e : events.take()) seen.push_back(std::move(e));
        if (std::find(seen.begin(), seen.end(), event) != seen.end()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

inline std::string status_event(const std::string& state, const std::string& message = "") {
    return "speak:status {\"state\":\"" + state + "\",\"message\":" + (message.empty() ? "null" : "\"" + message + "\"") +
           "}";
}

inline std::string progress_event(uint64_t id, const std::string& state) {
    return "speak:progress {\"id\":" + std::to_string(id) + ",\"state\":\"" + state + "\"}";
}

inline const char* backlog_notice_event =
    "stt:notice {\"message\":\"Spoken translation fell behind and skipped a few sentences to catch up. The text "
    "is still in the transcript.\"}";

}  // namespace vl::testing
