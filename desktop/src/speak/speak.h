// Spoken translation's front end: the worker slot of the application state, the one way every
// request reaches the speak worker (starting it on demand), stopping speech at once, and the
// sentence queueing behind the `speak_sentence` command.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/channel.h"
#include "common/result.h"
#include "core/settings.h"
#include "platform/event_target.h"
#include "speak/playback.h"
#include "speak/speak_worker.h"

namespace vl {

struct AppState;

// Counts the worker threads that have not finished yet, so that their end can be awaited.
class RunningThreads {
public:
    // Held by a thread for its whole run; releasing it (or dropping it unused) counts it out.
    class Ticket {
    public:
        explicit Ticket(std::shared_ptr<RunningThreads> owner);
        Ticket(Ticket&&) noexcept = default;
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket() { release(); }
        void release();

    private:
        std::shared_ptr<RunningThreads> owner_;
    };

    // Whether every thread has finished within `limit`.
    bool wait_all(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable done_;
    int running_ = 0;
};

// Starts a named thread; an error text when the system refuses one.
using SpeakThreadStarter = std::function<Result<std::thread>(std::move_only_function<void()> body)>;

// The spoken-translation part of the application state; lives as long as the process.
struct SpeakWorker {
    explicit SpeakWorker(std::shared_ptr<SpeakPlayback> playback);
    // Closes the worker's channel and waits up to 5 s for its thread to finish, so that it
    // never outlives what it reports to.
    ~SpeakWorker();
    SpeakWorker(const SpeakWorker&) = delete;
    SpeakWorker& operator=(const SpeakWorker&) = delete;

    std::shared_ptr<SpeakPlayback> playback;
    // Set by the worker after a Prepare or sentence that succeeded; cleared when it ends.
    std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(false);

    std::mutex mutex;         // held through a whole send, the start of a worker included
    Sender<SpeakRequest> sender;  // empty while no worker has been started

    SpeakServices services;
    SpeakThreadStarter start_thread;
    std::shared_ptr<RunningThreads> threads = std::make_shared<RunningThreads>();
};

// The options of spoken output in the settings: voice and device absent when unset or empty,
// volume 1 when unset, clamped to 0..1.
SpeakOptions speak_options(const Settings& settings);

// Whether spoken translation speaks the code (exactly as written): one of HQ_LANGUAGES or
// BASIC_VOICES.
bool spoken_translation_language(std::string_view code);

// Passes the request to the running worker. With none running (or one that has ended): Stop and
// Unload are dropped; Prepare and Speak need a language of either voice ("spoken translation
// does not support the language code {}") with a downloaded pack ("The Basic voices are not
// downloaded yet. …"), then start a worker with the request as its first. "failed to start
// spoken translation: {}" when the system refuses the thread.
Result<> send_speak_request(SpeakWorker& worker, EventTarget& events, SpeakRequest request);

// Stops speech at once: raises the generation, empties the playback queue, opens the microphone
// gate and sends Stop (starting no worker).
void stop_speaking(SpeakWorker& worker, EventTarget& events);

// A sentence to speak while a live session runs (nothing happens without one, or for a blank
// text), with the options of the current settings.
Result<> queue_sentence(AppState& state, EventTarget& events, uint64_t id, std::string lang, std::string_view text,
                        std::optional<uint64_t> translate_ms, std::optional<uint64_t> committed_ms);

}  // namespace vl
