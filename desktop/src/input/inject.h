// Injection of dictated text into the focused application: typed as synthetic keys, or pasted
// through the clipboard with Ctrl+V. Nothing is injected while a modifier key is held, except
// in the last injection of a dictation.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/inject_x11.h"

namespace vl {

inline constexpr std::string_view clipboard_unavailable_text =
    "Couldn't paste the dictated text: the clipboard is not available.";
inline constexpr std::string_view paste_blocked_text =
    "Couldn't paste into the active window. It may be blocking simulated input.";
inline constexpr std::string_view typing_blocked_text =
    "Couldn't type into the active window. It may be blocking simulated typing. Try the Pasting option on the "
    "Dictate tab.";

inline constexpr std::string_view hotkey_held_text =
    "Couldn't insert the dictated text: the dictation hotkey was still held down.";

// The injecting half of a direct dictation sink: its keyboard and the text waiting to go out
// (only one buffer is used, according to `use_paste`).
struct TextInjector {
    std::unique_ptr<Keyboard> keyboard;
    bool use_paste = false;
    std::string paste_buffer;
    std::string type_buffer;
};

// One injection of what is buffered; left buffered while a modifier or the hotkey's own key is
// held unless `forced`. Forced while the hotkey's key is down, it fails and leaves the text
// buffered: the hotkey's grab would swallow it. The text taken is not put back after a failure.
Result<> inject_text(TextInjector& injector, bool forced);

// The last injection of a dictation: waits up to 5 s for the modifier keys and the hotkey's
// key to be released, then injects whatever is buffered.
Result<> inject_final(TextInjector& injector);

}  // namespace vl
