// The loaded speaker back end (the speaker worker process or the in-process model): making it
// for a model choice, labelling whole clips, and labelling a live stream from threads of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <variant>
#include <vector>

#include "common/channel.h"
#include "common/result.h"
#include "diarization/model_choice.h"
#include "diarization/sortformer.h"
#include "diarization/worker.h"

namespace vl::diar {

// How long the application waits on the speaker worker before it kills it as hung: its ready
// frame, and the final reply of a stream (a base plus one second per second of audio the
// worker has not yet answered for). At the end of a live session the wait is also held to
// `live_finish`, since the stop of the session waits for it.
struct WorkerLimits {
    std::chrono::milliseconds handshake{30000};
    std::chrono::milliseconds final_reply_base{30000};
    double final_reply_per_audio_second = 1.0;
    std::chrono::milliseconds live_finish{5000};

    std::chrono::milliseconds final_reply(uint64_t samples) const;
};

// A speaker labeller: one of two kinds, owning what it holds. Destroying a worker kills the
// child process and waits for it; nothing is sent to it first.
struct SpeakerLabeler {
    std::variant<SpeakerWorkerClient, SortformerModel> backend;
    WorkerLimits limits;

    SpeakerWorkerClient* worker() { return std::get_if<SpeakerWorkerClient>(&backend); }
    SortformerModel* model() { return std::get_if<SortformerModel>(&backend); }
    // A worker whose pipes failed is not used again.
    bool broken() const;
};

// Makes the labeller for a choice other than none: loads the model, or starts the worker and
// falls back to `fallback` when it cannot. Failures are printed ("[diar] ...") and give none.
std::unique_ptr<SpeakerLabeler> make_speaker_labeler(const SpeakerModelChoice& choice, WorkerLimits limits = {});

// Destroys a labeller of either kind.
void shutdown_speaker_worker(std::unique_ptr<SpeakerLabeler> labeler);

// Segments of a whole clip of 16 kHz samples, positions from its first sample; the error's text
// otherwise. A worker that does not answer in time is killed and marked broken.
Result<std::vector<SpeakerSegment>> diarize_clip(SpeakerLabeler& labeler, std::span<const float> samples);

// What a speaker-label thread of a live session reports: with `replace` the labeller's whole
// current list, else only segments new since its last update; labels are complete up to
// `covered` samples.
struct SpeakerUpdate {
    std::vector<SpeakerSegment> segments;
    uint64_t covered = 0;
    bool replace = false;
};

// Calls a function after a time limit unless cancelled first; cancelled when destroyed.
class Watchdog {
public:
    Watchdog(std::chrono::milliseconds limit, std::function<void()> on_expiry);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    void cancel();
    bool fired() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool cancelled_ = false;
    bool fired_ = false;
    std::thread thread_;
};

// The speaker-label threads of one live session. The labeller is used by them alone until
// finish() has returned, which also joins every thread, so it can then go back to its owner.
class LiveSpeakerLabels {
public:
    // Starts the threads: the model's feed thread, or the worker's reply and feed threads after
    // the stream's open frame (its failure prints "[diar] labels off: ..." and starts nothing;
    // audio is then dropped and no update ever arrives).
    explicit LiveSpeakerLabels(SpeakerLabeler& labeler);
    ~LiveSpeakerLabels();
    LiveSpeakerLabels(const LiveSpeakerLabels&) = delete;
    LiveSpeakerLabels& operator=(const LiveSpeakerLabels&) = delete;

    // A copy of the session's audio (mono, 16 kHz).
    void feed(std::vector<float> chunk);
    // The updates that have arrived, without waiting.
    std::vector<SpeakerUpdate> poll();
    // The end of the audio: every update still to come, in order, once the threads have ended.
    // A worker that does not finish in time is killed first.
    std::vector<SpeakerUpdate> finish();
    // A thread's panic, once finish() has returned; the session throws it again when it ends.
    std::exception_ptr take_panic();

private:
    void model_feed_thread(SortformerModel& model, Receiver<std::vector<float>> audio, Sender<SpeakerUpdate> updates);
    void worker_feed_thread(SpeakerWorkerClient& client, Receiver<std::vector<float>> audio);
    void worker_reply_thread(SpeakerWorkerClient& client, int32_t seq, Sender<SpeakerUpdate> updates);
    void join();

    SpeakerLabeler& labeler_;
    std::optional<Sender<std::vector<float>>> audio_;
    std::optional<Receiver<SpeakerUpdate>> updates_;
    std::vector<std::thread> threads_;
    uint64_t received_ = 0;
    uint64_t covered_ = 0;
    std::mutex panic_mutex_;
    std::exception_ptr panic_;
    bool finished_ = false;
};

}  // namespace vl::diar
