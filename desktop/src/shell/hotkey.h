// The global dictation hotkey: which shortcut the settings choose, its registration, and what
// a press or release does (push-to-talk or toggle).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/channel.h"
#include "common/result.h"
#include "core/settings.h"
#include "platform/hotkey_x11.h"

namespace vl {

struct App;

inline constexpr std::string_view default_hotkey = "Ctrl+Shift+Space";
inline constexpr std::chrono::milliseconds hotkey_repeat_guard{350};

// The `hotkey` setting, untrimmed, when it holds more than white space; else the default.
std::string hotkey_or_default(const Settings& settings);

// Registers `text` as the one global shortcut whose events go to `handler`. The shortcut
// registered before stays in force until the new one holds. Errors:
// `invalid hotkey "{text}": {parser error}` (also for a key that types text without Ctrl, Alt or
// Super, which is never grabbed) and `could not register "{text}": {error}`.
Result<> register_hotkey(const std::string& text, std::function<void(HotkeyEvent)> handler);

// Whether a press at `now` counts, given the time of the last press: not when it comes less
// than 350 ms after it or when the clock reads earlier. Every press renews the time.
bool hotkey_press_counts(std::chrono::steady_clock::time_point& last, std::chrono::steady_clock::time_point now);

// The time of the last press behind its own lock.
class HotkeyPressGate {
public:
    explicit HotkeyPressGate(std::chrono::steady_clock::time_point last) : last_(last) {}
    bool counts(std::chrono::steady_clock::time_point now);

private:
    std::mutex mutex_;
    std::chrono::steady_clock::time_point last_;
};

// What the hotkey acts on.
struct HotkeyActions {
    std::function<Settings()> settings;            // a copy of the current settings
    std::function<bool()> session_running;         // a live session of either kind runs
    std::function<Result<>(const Settings&)> start_dictation;
    std::function<void()> stop_session;
    std::function<bool()> press_counts;            // the 350 ms gate, at the moment of the press
};

// The hotkey's actions in the application: the settings and live session of its state, a
// dictation with the options of the settings, the last press time of the state.
HotkeyActions app_hotkey_actions(App& app);

// Registers hotkey_or_default of the settings as the application's dictation hotkey. Its
// events are handled on the application's HotkeyEventQueue, made at the first registration.
// The outcome is kept in the application's hotkey_status.
Result<> register_app_hotkey(App& app, const Settings& settings);

// One event of the shortcut. Push-to-talk: press starts a dictation, release stops the
// session. Toggle ("toggle"): a press starts or stops. A failed start is only printed.
void handle_hotkey(const HotkeyActions& actions, HotkeyEvent event);

// Handles the shortcut's events with handle_hotkey on a thread of its own, one after the other
// in the order they came. The windows' main loop, which delivers them, only queues them: a
// start that waits for its capture device never stops the windows from drawing, and a release
// that comes during a start is handled after it, so it stops what the press started.
class HotkeyEventQueue {
public:
    explicit HotkeyEventQueue(HotkeyActions actions);
    // Handles what is queued, then joins the thread.
    ~HotkeyEventQueue();
    HotkeyEventQueue(const HotkeyEventQueue&) = delete;
    HotkeyEventQueue& operator=(const HotkeyEventQueue&) = delete;

    void post(HotkeyEvent event);

private:
    HotkeyActions actions_;
    Sender<HotkeyEvent> sender_;
    std::thread thread_;
};

}  // namespace vl
