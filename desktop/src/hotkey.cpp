/*
 * Turns the stored hotkey setting into a registered key grab, and each press or release into
 * starting or stopping a dictation session, with rapid repeat presses filtered out.
 */
#include "hotkey.h"

#include <fmt/format.h>

#include "diag.h"
#include "text.h"

namespace vl {

std::string hotkey_or_default(const Settings& settings) {
    // A blank hotkey counts as unset, but a usable one is returned untrimmed.
    if (settings.hotkey && !trim_white_space(utf8_lossy(*settings.hotkey)).empty()) return *settings.hotkey;
    return std::string(default_hotkey);
}

Result<> register_hotkey(const std::string& text, std::function<void(HotkeyEvent)> handler) {
    auto combo = parse_hotkey(text);
    if (!combo) return fail(fmt::format("invalid hotkey \"{}\": {}", text, combo.error()));
    if (auto grabbed = grab_hotkey(*combo, std::move(handler)); !grabbed)
        return fail(fmt::format("could not register \"{}\": {}", text, grabbed.error()));
    return {};
}

bool hotkey_press_counts(std::chrono::steady_clock::time_point& last, std::chrono::steady_clock::time_point now) {
    bool counted = now >= last && now - last >= hotkey_repeat_guard;
    // Refused presses move the time too: were the guard 100 ms, presses at 0, 60 and 120 ms would
    // leave the third refused, being 60 ms after the second.
    last = now;
    return counted;
}

bool HotkeyPressGate::counts(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    return hotkey_press_counts(last_, now);
}

void handle_hotkey(const HotkeyActions& actions, HotkeyEvent event) {
    const Settings settings = actions.settings();
    // An absent mode, or any other value, means hold-to-talk.
    const bool toggle = settings.hotkeyMode && *settings.hotkeyMode == "toggle";
    const bool running = actions.session_running();
    if (event == HotkeyEvent::released) {
        if (!toggle && running) actions.stop_session();
        return;
    }
    // Asked only for presses, so a quick release still ends a held session.
    if (!actions.press_counts()) return;
    if (!running) {
        if (auto started = actions.start_dictation(settings); !started)
            diagf("hotkey", "failed to start dictation: {}", started.error());
    } else if (toggle) {
        actions.stop_session();
    }
}

}  // namespace vl
