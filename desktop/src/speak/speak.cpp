/*
 * Hands requests to the speak worker's thread and starts that thread when a Prepare or Speak finds
 * none running. A sentence passes from queue_sentence, which adds the current settings, through
 * send_speak_request into the worker's channel; the slot's sender stands for the running worker
 * and is used here under the slot's mutex. A stop takes two paths: it changes the shared playback
 * state directly, so sound ends without waiting for a busy worker, and then sends Stop for the
 * worker's own bookkeeping. Tickets count the detached threads so that the destructor can wait for
 * them.
 */
#include "speak/speak.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.h"
#include "common/thread.h"
#include "core/app_state.h"
#include "models/catalogue.h"
#include "speak/voices.h"

namespace vl {

// ---- RunningThreads ----------------------------------------------------------------------------

RunningThreads::Ticket::Ticket(std::shared_ptr<RunningThreads> owner) : owner_(std::move(owner)) {
    std::lock_guard lock(owner_->mutex_);
    ++owner_->running_;
}

void RunningThreads::Ticket::release() {
    if (!owner_) return;
    {
        std::lock_guard lock(owner_->mutex_);
        --owner_->running_;
    }
    // owner_ is dropped after the notification because it may be the last reference to the object
    // that holds done_. Once it is null, as after a move too, a second release does nothing.
    owner_->done_.notify_all();
    owner_.reset();
}

bool RunningThreads::wait_all(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, limit, [this] { return running_ == 0; });
}

// ---- SpeakWorker -------------------------------------------------------------------------------

SpeakWorker::SpeakWorker(std::shared_ptr<SpeakPlayback> playback)
    : playback(std::move(playback)),
      start_thread([](std::move_only_function<void()> body) { return vl::start_thread("speak", std::move(body)); }) {}

SpeakWorker::~SpeakWorker() {
    {
        std::lock_guard lock(mutex);
        // Must come before the wait: the closed channel is what ends an idle worker, which may
        // otherwise sleep in its receive for up to an hour.
        sender.reset();
    }
    (void)threads->wait_all(std::chrono::seconds(5));
}

SpeakOptions speak_options(const Settings& settings) {
    auto present = [](const std::optional<std::string>& text) {
        return text && !text->empty() ? text : std::nullopt;
    };
    SpeakOptions options;
    options.voice = present(settings.speakVoice);
    options.device = present(settings.speakDevice);
    options.volume = std::clamp(settings.speakVolume.value_or(1.0f), 0.0f, 1.0f);
    return options;
}

bool spoken_translation_language(std::string_view code) {
    return hq_voice_language(code) || basic_voice_language(code);
}

namespace {

// The language a request needs a voice for; none for Stop and Unload.
const std::string* request_language(const SpeakRequest& request) {
    // The pointer leads into the request, so it must not be used after the request is moved.
    if (auto* prepare = std::get_if<SpeakRequest::Prepare>(&request.kind)) return &prepare->lang;
    if (auto* speak = std::get_if<SpeakRequest::Speak>(&request.kind)) return &speak->lang;
    return nullptr;
}

std::string basic_pack_name() {
    const VoicePack* basic = find_voice_pack("tts-basic");
    return basic ? basic->name : "Basic voices";
}

}  // namespace

Result<> send_speak_request(SpeakWorker& worker, EventTarget& events, SpeakRequest request) {
    // Two callers that both find no worker would otherwise each start one.
    std::lock_guard lock(worker.mutex);
    // A worker that has ended is as if none had been running.
    auto unsent = send_or_take_back(worker.sender, std::move(request));
    // Nothing came back, so a running worker has the request; the checks below concern only the
    // start of a new one.
    if (!unsent) return {};
    request = std::move(*unsent);

    const std::string* lang = request_language(request);
    if (!lang) return {};
    if (!spoken_translation_language(*lang))
        return fail(fmt::format("spoken translation does not support the language code {}", *lang));
    if (!pick_voice_pack(*lang))
        return fail(fmt::format(
            "The {} are not downloaded yet. Download them in Settings or from the Listen view first",
            basic_pack_name()));

    auto [sender, receiver] = make_channel<SpeakRequest>();
    if (!sender.send(std::move(request))) return fail("worker channel closed");
    // Counted before the thread exists, so wait_all cannot miss a thread that is just starting. If
    // the start fails, the ticket goes with the closure and counts itself out.
    RunningThreads::Ticket ticket(worker.threads);
    auto thread = worker.start_thread([&events, playback = worker.playback, ready = worker.ready,
                                       receiver = std::move(receiver), services = worker.services,
                                       ticket = std::move(ticket)]() mutable {
        speak_worker(events, std::move(playback), std::move(ready), std::move(receiver), std::move(services));
        ticket.release();
    });
    // Without a thread the slot stays empty and the next request tries again.
    if (!thread) return fail(fmt::format("failed to start spoken translation: {}", thread.error()));
    thread->detach();
    worker.sender = std::move(sender);
    return {};
}

void stop_speaking(SpeakWorker& worker, EventTarget& events) {
    // Raised before the queue is emptied: a sentence appended in between with the old generation
    // would otherwise stay in the queue and be heard.
    worker.playback->generation.fetch_add(1);
    (void)clear_speak_queue(*worker.playback);
    worker.playback->gate->open();
    (void)send_speak_request(worker, events, SpeakRequest{SpeakRequest::Stop{}});
}

Result<> queue_sentence(AppState& state, EventTarget& events, uint64_t id, std::string lang, std::string_view text,
                        std::optional<uint64_t> translate_ms, std::optional<uint64_t> committed_ms) {
    const Settings settings = state.settings_copy();
    {
        // The lock covers the check alone and is released before sending, which may start a
        // thread.
        std::lock_guard lock(state.live_mutex);
        if (!state.live) return {};
    }
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) return {};
    SpeakRequest::Speak speak;
    speak.id = id;
    speak.lang = std::move(lang);
    speak.text = std::string(trimmed);
    speak.options = speak_options(settings);
    speak.translate_ms = translate_ms;
    speak.committed_ms = committed_ms;
    speak.enqueued = std::chrono::steady_clock::now();
    return send_speak_request(*state.speak_worker, events, SpeakRequest{std::move(speak)});
}

}  // namespace vl
