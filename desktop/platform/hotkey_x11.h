// The global hotkey on X11: one key combination grabbed on the root window, its presses and
// releases delivered on the GTK main thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vl {

enum class HotkeyEvent { pressed, released };

// A parsed shortcut: modifier names and one key joined by "+", such as "Ctrl+Shift+Space".
// Names are matched without regard to case; the key is a letter, a digit, a function key or
// an X key name ("space", "Return", "F5", "KP_Add" ...).
struct HotkeyCombo {
    unsigned modifiers = 0;     // X modifier mask (ControlMask, ShiftMask, Mod1Mask, Mod4Mask)
    unsigned long keysym = 0;
    bool operator==(const HotkeyCombo&) const = default;
};

// The combination, or the parser's error text.
Result<HotkeyCombo> parse_hotkey(std::string_view text);

// Whether the combination is a key that types text (a letter, digit, punctuation, Space, Enter,
// Tab or Backspace) with no modifier but Shift: grabbed, that key would no longer type in any
// application. Keys that type nothing (F1-F24, Pause, Insert ...) and combinations with Ctrl,
// Alt or Super do not.
bool hotkey_types_text(const HotkeyCombo& combo);

// Grabs the combination (also with NumLock and CapsLock on) and makes `handler` the receiver of
// its events, replacing the combination grabbed before only once the new grab holds; on a
// failure the previous one stays. Runs on the GTK main thread, waiting for it when called
// elsewhere. The error is the X server's refusal, such as a combination that another client
// has already grabbed.
Result<> grab_hotkey(const HotkeyCombo& combo, std::function<void(HotkeyEvent)> handler);

// Releases the grabbed combination, if any.
void ungrab_hotkey();

// The key code of the grabbed combination's key, 0 while nothing is grabbed. While that key is
// down the grab is active and the X server hands every key event to it, synthetic ones
// included: nothing typed then reaches the focused window. Read from any thread.
unsigned grabbed_hotkey_keycode();

}  // namespace vl
