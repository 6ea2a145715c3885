/*
 * Turns the global shortcut into dictation starts and stops. register_app_hotkey registers the
 * chosen shortcut with a handler that posts to the application's queue, whose thread passes the
 * events one by one to handle_hotkey. That function reaches the settings and the live session only
 * through HotkeyActions, which app_hotkey_actions fills from the application.
 */
#include "shell/hotkey.h"

#include <fmt/format.h>

#include "common/diag.h"
#include "common/text.h"
#include "common/thread.h"
#include "core/app.h"
#include "core/app_state.h"
#include "shell/live.h"

namespace vl {

std::string hotkey_or_default(const Settings& settings) {
    // Trimming serves only the test: a setting of blanks gives the default, while one with blanks
    // around it is returned as it stands.
    if (settings.hotkey && !trim_white_space(utf8_lossy(*settings.hotkey)).empty()) return *settings.hotkey;
    return std::string(default_hotkey);
}

Result<> register_hotkey(const std::string& text, std::function<void(HotkeyEvent)> handler) {
    auto combo = parse_hotkey(text);
    if (!combo) return fail(fmt::format("invalid hotkey \"{}\": {}", text, combo.error()));
    // Grabbed alone, such a key would vanish from typing in every application.
    if (hotkey_types_text(*combo))
        return fail(fmt::format("invalid hotkey \"{}\": a key that types text needs Ctrl, Alt or Super with it, "
                                "or it stops typing in every application",
                                text));
    if (auto grabbed = grab_hotkey(*combo, std::move(handler)); !grabbed)
        return fail(fmt::format("could not register \"{}\": {}", text, grabbed.error()));
    return {};
}

bool hotkey_press_counts(std::chrono::steady_clock::time_point& last, std::chrono::steady_clock::time_point now) {
    // With presses at 0, 300, 600 and 1000 ms, those at 300 and 600 do not count, and the one at
    // 1000 does, 400 ms after the last. A held key that repeats faster than the guard therefore
    // counts once.
    bool counted = now >= last && now - last >= hotkey_repeat_guard;
    last = now;
    return counted;
}

bool HotkeyPressGate::counts(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    return hotkey_press_counts(last_, now);
}

void handle_hotkey(const HotkeyActions& actions, HotkeyEvent event) {
    const Settings settings = actions.settings();
    const bool toggle = settings.hotkeyMode && *settings.hotkeyMode == "toggle";
    const bool running = actions.session_running();
    // Handled ahead of the gate, so a release soon after its press still stops the session and
    // does not renew the press time.
    if (event == HotkeyEvent::released) {
        if (!toggle && running) actions.stop_session();
        return;
    }
    if (!actions.press_counts()) return;
    if (!running) {
        if (auto started = actions.start_dictation(settings); !started)
            diagf("hotkey", "failed to start dictation: {}", started.error());
    } else if (toggle) {
        actions.stop_session();
    }
}

HotkeyActions app_hotkey_actions(App& app) {
    HotkeyActions actions;
    actions.settings = [&app] {
        // The state is loaded at each event because the hotkey is registered before the state is
        // known. Until then presses do not count and no session seems to run, so events do
        // nothing.
        AppState* state = app.state.load();
        return state ? state->settings_copy() : Settings{};
    };
    actions.session_running = [&app] {
        AppState* state = app.state.load();
        if (!state) return false;
        std::lock_guard lock(state->live_mutex);
        return state->live.has_value();
    };
    actions.start_dictation = [&app](const Settings& settings) {
        return start_live_session(app, std::nullopt, std::nullopt, dictation_options(settings));
    };
    actions.stop_session = [&app] { (void)stop_live_session(app); };
    actions.press_counts = [&app] {
        AppState* state = app.state.load();
        if (!state) return false;
        std::lock_guard lock(state->hotkey_mutex);
        return hotkey_press_counts(state->last_hotkey_press, std::chrono::steady_clock::now());
    };
    return actions;
}

HotkeyEventQueue::HotkeyEventQueue(HotkeyActions actions) : actions_(std::move(actions)) {
    auto [sender, receiver] = make_channel<HotkeyEvent>();
    // The thread uses only actions_ and the receiver, so it may start before sender_ and thread_
    // are set.
    auto thread = start_thread("hotkey", [this, events = std::move(receiver)]() mutable {
        while (auto event = events.recv()) handle_hotkey(actions_, *event);
    });
    if (!thread) {
        diagf("hotkey", "events handled where they arrive: {}", thread.error());
        return;
    }
    sender_ = std::move(sender);
    thread_ = std::move(*thread);
}

HotkeyEventQueue::~HotkeyEventQueue() {
    // Closing the channel ends the recv loop once the queue is empty; joining first would wait
    // forever.
    sender_.reset();
    if (thread_.joinable()) thread_.join();
}

void HotkeyEventQueue::post(HotkeyEvent event) {
    // Without its thread the queue handles the event at once, as before.
    if (!sender_ || !sender_.send(event)) handle_hotkey(actions_, event);
}

Result<> register_app_hotkey(App& app, const Settings& settings) {
    std::weak_ptr<HotkeyEventQueue> events;
    {
        static std::mutex mutex;
        std::lock_guard lock(mutex);
        if (!app.hotkey_events) app.hotkey_events = std::make_shared<HotkeyEventQueue>(app_hotkey_actions(app));
        events = app.hotkey_events;
    }
    // The handler outlives no queue: once the application's handle has let it go, events are
    // dropped.
    const std::string text = hotkey_or_default(settings);
    auto registered = register_hotkey(text, [events](HotkeyEvent event) {
        if (auto queue = events.lock()) queue->post(event);
    });
    // Kept for the pages, which show a refusal beside the hotkey field.
    std::lock_guard lock(app.hotkey_status_mutex);
    // Success clears an earlier refusal. A failure leaves in_force alone, because the shortcut
    // registered before still holds.
    if (registered) app.hotkey_status = {text, ""};
    else app.hotkey_status.refusal = registered.error();
    return registered;
}

}  // namespace vl
