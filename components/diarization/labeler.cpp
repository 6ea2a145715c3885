/*
 * Labels speakers either with an in-process model or through a worker client, chosen by
 * make_speaker_labeler and held in the labeler's backend. diarize_clip handles a whole clip in one
 * blocking call. LiveSpeakerLabels takes chunks through feed, passes them over a channel to its
 * own threads, and hands results back through poll and finish. With a worker, one thread writes
 * audio while another reads replies, and a Watchdog kills the worker when a final answer takes too
 * long, which bounds the wait.
 */
#include "diarization/labeler.h"

#include <algorithm>
#include <cmath>

#include "common/diag.h"
#include "common/panic.h"
#include "common/thread.h"

namespace vl::diar {

namespace {

constexpr size_t kClipFrameSamples = 16000;

// Rounds up, so a limit of 1500 ms is reported as 2 s and 1 ms as 1 s, not 0.
uint64_t seconds_of(std::chrono::milliseconds limit) { return uint64_t((limit.count() + 999) / 1000); }

// Runs a thread body; a panic (or any other throw) is kept for the owner to throw again. A
// refused thread answers the reason.
template <class Body>
Result<std::thread> guarded_thread(std::mutex& mutex, std::exception_ptr& slot, std::string name, Body body) {
    // start_thread takes a copyable std::function; sharing the body spares it from having to be
    // copyable. `mutex` and `slot` are held by reference and must outlive the thread.
    auto shared = std::make_shared<Body>(std::move(body));
    return start_thread([&mutex, &slot, name = std::move(name), shared] {
        set_current_thread_name(name);
        try {
            (*shared)();
        } catch (...) {
            // An exception leaving a thread's body would end the process. Only the first is kept,
            // since later ones are often consequences of it.
            std::lock_guard lock(mutex);
            if (!slot) slot = std::current_exception();
        }
    });
}

}  // namespace

std::chrono::milliseconds WorkerLimits::final_reply(uint64_t samples) const {
    // 16 samples are one millisecond, so 48000 samples give 3000 ms times the factor, added to the
    // base. The cap at 1e12 keeps the conversion to int64_t in range.
    const double audio_ms = double(samples) / 16.0 * final_reply_per_audio_second;
    return final_reply_base + std::chrono::milliseconds(int64_t(std::min(audio_ms, 1e12)));
}

bool SpeakerLabeler::broken() const {
    // An in-process model has no such flag and is never reported as broken.
    const auto* client = std::get_if<SpeakerWorkerClient>(&backend);
    return client && client->broken.load();
}

std::unique_ptr<SpeakerLabeler> make_speaker_labeler(const SpeakerModelChoice& choice, WorkerLimits limits) {
    // Shared by the direct choice and the fallback; a load failure is logged and becomes a null
    // labeler.
    auto load = [&](const std::filesystem::path& path) -> std::unique_ptr<SpeakerLabeler> {
        auto model = load_sortformer_model(path);
        if (!model) {
            diag("diar", model.error());
            return nullptr;
        }
        return std::unique_ptr<SpeakerLabeler>(new SpeakerLabeler{std::move(*model), limits});
    };
    switch (choice.kind) {
        case SpeakerModelChoice::Kind::none: return nullptr;
        case SpeakerModelChoice::Kind::model: return load(choice.model);
        case SpeakerModelChoice::Kind::worker: break;
    }
    auto client = start_speaker_worker(choice.runtime, choice.model, limits.handshake);
    if (client) return std::unique_ptr<SpeakerLabeler>(new SpeakerLabeler{std::move(*client), limits});
    // The fallback is tried only when the worker fails to start. A worker that breaks later is not
    // replaced here.
    if (choice.fallback) {
        diagf("diar", "worker unavailable ({}); using the earlier model", client.error());
        return load(*choice.fallback);
    }
    diagf("diar", "speaker-label engine failed to start: {}", client.error());
    return nullptr;
}

void shutdown_speaker_worker(std::unique_ptr<SpeakerLabeler> labeler) { labeler.reset(); }

Result<std::vector<SpeakerSegment>> diarize_clip(SpeakerLabeler& labeler, std::span<const float> samples) {
    if (auto* model = labeler.model()) {
        auto segments = sortformer_diarize_clip(*model, samples);
        if (!segments) return fail(segments.error().text());
        return std::move(*segments);
    }
    SpeakerWorkerClient& client = *labeler.worker();
    if (auto opened = send_open_stream(client, true); !opened) return fail(opened.error().text());
    // Read after the stream is opened and passed to each read, so that replies are matched to this
    // stream.
    const int32_t seq = client.seq;
    // A runtime that hangs would block this thread (and the inference worker) for good.
    const auto limit = labeler.limits.final_reply(samples.size());
    Watchdog watchdog(limit, [&client] { kill_speaker_worker(client); });
    auto outcome = [&]() -> Result<std::vector<SpeakerSegment>> {
        // 40000 samples go out as 16000, 16000 and 8000. An empty clip sends no audio, only the
        // finish frame.
        for (size_t at = 0; at < samples.size(); at += kClipFrameSamples) {
            auto frame = samples.subspan(at, std::min(kClipFrameSamples, samples.size() - at));
            if (auto sent = send_pcm_frame(client.stdin_fd(), client.broken, frame); !sent) return fail(sent.error().text());
        }
        if (auto sent = send_finish_frame(client.stdin_fd(), client.broken); !sent) return fail(sent.error().text());
        for (;;) {
            auto reply = read_worker_reply(client.replies, client.broken, seq);
            if (!reply) return fail(reply.error().text());
            // Segments of earlier replies are dropped; the final reply supplies the result.
            if (reply->final) return std::move(reply->segments);
        }
    }();
    // Cancelling joins the watchdog thread, so from here on no kill can be in progress and fired()
    // no longer changes.
    watchdog.cancel();
    if (!outcome && client.broken) stop_broken_worker(client);
    // The timeout takes precedence over `outcome`, whose error would otherwise show only the
    // effect of the kill, such as a failed read or write.
    if (watchdog.fired())
        return fail(DiarError{DiarError::Kind::model,
                              fmt::format("speaker worker did not answer within {} s", seconds_of(limit))}
                        .text());
    return outcome;
}

// ---- Watchdog ----

Watchdog::Watchdog(std::chrono::milliseconds limit, std::function<void()> on_expiry) {
    // `on_expiry` runs with mutex_ held, so cancel() and fired() on another thread wait until it
    // is done. It must not call either of them on this watchdog, or it would deadlock.
    auto thread = start_thread([this, limit, on_expiry] {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wake-ups and a cancel that came before the wait began;
        // true means cancelled, false means the limit passed.
        if (wake_.wait_for(lock, limit, [this] { return cancelled_; })) return;
        fired_ = true;
        on_expiry();
    });
    if (thread) {
        thread_ = std::move(*thread);
        return;
    }
    // Nothing can wait out the limit: act at once, so that no wait is left unbounded.
    diagf("diar", "{}", thread.error());
    fired_ = true;
    on_expiry();
}

Watchdog::~Watchdog() { cancel(); }

// May be called repeatedly: the destructor calls it again after an explicit cancel, when nothing
// is left to join.
void Watchdog::cancel() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so the change cannot slip between the waiter's test of the predicate
        // and its sleep.
        cancelled_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool Watchdog::fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
}

// ---- Live sessions ----

LiveSpeakerLabels::LiveSpeakerLabels(SpeakerLabeler& labeler) : labeler_(labeler) {
    if (auto* client = labeler.worker()) {
        if (auto opened = send_open_stream(*client, false); !opened) {
            diagf("diar", "labels off: {}", opened.error().text());
            // audio_ and updates_ stay empty, which makes feed do nothing and poll and finish
            // return no updates.
            return;
        }
    }
    auto audio = make_channel<std::vector<float>>();
    auto updates = make_channel<SpeakerUpdate>();
    audio_ = std::move(audio.sender);
    updates_ = std::move(updates.receiver);
    // A thread that cannot be created turns the labels off; a worker left with a stream that
    // nobody feeds or reads is stopped, which also ends a reply thread already started.
    auto started = [this](Result<std::thread> thread) {
        if (thread) {
            threads_.push_back(std::move(*thread));
            return true;
        }
        diagf("diar", "labels off: {}", thread.error());
        if (auto* client = labeler_.worker()) kill_speaker_worker(*client);
        audio_.reset();
        return false;
    };
    if (auto* model = labeler.model()) {
        // Done before the thread starts, so the model's live state is ready for the first chunk.
        sortformer_live_begin(*model);
        // The channel ends sit behind shared pointers because a non-mutable lambda sees its own
        // captures as const and could not move them out.
        started(guarded_thread(panic_mutex_, panic_, "diar-feed",
                               [this, model, rx = std::make_shared<Receiver<std::vector<float>>>(std::move(audio.receiver)),
                                tx = std::make_shared<Sender<SpeakerUpdate>>(std::move(updates.sender))] {
                                   model_feed_thread(*model, std::move(*rx), std::move(*tx));
                               }));
        return;
    }
    SpeakerWorkerClient* client = labeler.worker();
    // Copied now, so the reply thread keeps this stream's number whatever client->seq holds later.
    const int32_t seq = client->seq;
    // Replies are read before any audio is written. If this thread is refused, the feed thread is
    // not started either.
    if (!started(guarded_thread(panic_mutex_, panic_, "diar-replies",
                                [this, client, seq,
                                 tx = std::make_shared<Sender<SpeakerUpdate>>(std::move(updates.sender))] {
                                    worker_reply_thread(*client, seq, std::move(*tx));
                                })))
        return;
    started(guarded_thread(panic_mutex_, panic_, "diar-worker-feed",
                           [this, client, rx = std::make_shared<Receiver<std::vector<float>>>(std::move(audio.receiver))] {
                               worker_feed_thread(*client, std::move(*rx));
                           }));
}

// Threads use `this`, so they must be joined before the members go. Updates still waiting are
// discarded.
LiveSpeakerLabels::~LiveSpeakerLabels() { finish(); }

void LiveSpeakerLabels::model_feed_thread(SortformerModel& model, Receiver<std::vector<float>> audio,
                                          Sender<SpeakerUpdate> updates) {
    // Results trail the input by `lag` samples, so coverage is received - lag, held at zero. With
    // a lag of 1000, 400 received samples cover 0 and 1600 cover 600.
    const uint64_t lag = sortformer_live_lag(model);
    uint64_t received = 0;
    while (auto chunk = audio.recv()) {
        received += chunk->size();
        auto segments = sortformer_live_push(model, *chunk);
        if (!segments) {
            diagf("diar", "feed failed, labels off: {}", segments.error().text());
            // Leaving destroys both channel ends held here.
            return;
        }
        (void)updates.send({std::move(*segments), received > lag ? received - lag : 0, false});
    }
    // Reached once recv() gives nothing more, after finish() has dropped the sender. The flush
    // yields the held-back tail, so coverage then equals all samples received.
    auto last = sortformer_live_flush(model);
    if (!last) {
        diagf("diar", "flush failed: {}", last.error().text());
        return;
    }
    (void)updates.send({std::move(*last), received, false});
}

void LiveSpeakerLabels::worker_feed_thread(SpeakerWorkerClient& client, Receiver<std::vector<float>> audio) {
    const int fd = client.stdin_fd();
    while (auto chunk = audio.recv()) {
        if (auto sent = send_pcm_frame(fd, client.broken, *chunk); !sent) {
            diagf("diar", "feed failed, labels off: {}", sent.error().text());
            return;
        }
    }
    // The finish frame asks for the final reply that ends worker_reply_thread, so it follows the
    // last chunk.
    if (auto sent = send_finish_frame(fd, client.broken); !sent) diagf("diar", "flush failed: {}", sent.error().text());
}

void LiveSpeakerLabels::worker_reply_thread(SpeakerWorkerClient& client, int32_t seq, Sender<SpeakerUpdate> updates) {
    for (;;) {
        auto reply = read_worker_reply(client.replies, client.broken, seq);
        if (!reply) {
            diagf("diar", "labels stopped: {}", reply.error().text());
            // A broken worker may never read again: the feed thread would block on a full pipe.
            if (client.broken) stop_broken_worker(client);
            return;
        }
        (void)updates.send({std::move(reply->segments), reply->covered, true});
        if (reply->final) return;
    }
}

void LiveSpeakerLabels::feed(std::vector<float> chunk) {
    if (!audio_) return;
    // Counted on the caller's side, so finish() can tell how much audio is still unanswered.
    received_ += chunk.size();
    (void)audio_->send(std::move(chunk));
}

// Never waits: it takes what is queued and returns.
std::vector<SpeakerUpdate> LiveSpeakerLabels::poll() {
    std::vector<SpeakerUpdate> out;
    if (!updates_) return out;
    while (auto update = updates_->try_recv()) {
        // max keeps coverage from moving backwards.
        covered_ = std::max(covered_, update->covered);
        out.push_back(std::move(*update));
    }
    return out;
}

// Blocks until the remaining updates are in, and returns those poll() had not taken. A second call
// returns nothing.
std::vector<SpeakerUpdate> LiveSpeakerLabels::finish() {
    std::vector<SpeakerUpdate> out;
    if (finished_) return out;
    finished_ = true;
    // Must precede the wait below: the feed threads flush only when their input ends, and without
    // that no last update would come.
    audio_.reset();
    if (updates_) {
        std::optional<Watchdog> watchdog;
        std::chrono::milliseconds limit{0};
        if (auto* client = labeler_.worker()) {
            // The allowance follows the backlog: with 160000 samples fed and 112000 covered, it is
            // for 48000 samples, or 3 s of audio, and never exceeds live_finish.
            limit = std::min(labeler_.limits.final_reply(received_ > covered_ ? received_ - covered_ : 0),
                             labeler_.limits.live_finish);
            watchdog.emplace(limit, [client] { kill_speaker_worker(*client); });
        }
        while (auto update = updates_->recv()) out.push_back(std::move(*update));
        // Joined while the watchdog still runs, because a feed thread stuck writing to the worker
        // can be released only by the kill.
        join();
        if (watchdog) {
            watchdog->cancel();
            if (watchdog->fired())
                diagf("diar", "speaker worker did not finish within {} s; stopped it", seconds_of(limit));
        }
        updates_.reset();
    }
    join();
    return out;
}

std::exception_ptr LiveSpeakerLabels::take_panic() {
    // Hands the stored exception over once and clears it. After finish() has joined the threads no
    // further one can appear.
    std::lock_guard lock(panic_mutex_);
    return std::exchange(panic_, nullptr);
}

void LiveSpeakerLabels::join() {
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
    threads_.clear();
}

}  // namespace vl::diar
