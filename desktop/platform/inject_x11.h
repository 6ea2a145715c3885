// Synthetic keyboard input and the clipboard on X11: typing any Unicode text through XTest,
// single keys by name, the held modifier keys, and saving, setting and restoring the
// clipboard with every format it offers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vl {

// One connection to the X server for synthetic input; used by one thread at a time. Keys it
// still holds down are released when it goes.
class Keyboard {
public:
    static Result<std::unique_ptr<Keyboard>> open();
    ~Keyboard();
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    // Types the text exactly, whatever the keyboard layout: each character goes out on a spare
    // key code mapped to it for the moment. A tab or line feed is the Tab or Return key.
    // Refuses a text holding NUL before sending anything.
    Result<> type_text(std::string_view text);

    // Keys by X key name ("Control_L", "v", "Return").
    Result<> press(std::string_view key);
    Result<> release(std::string_view key);
    Result<> click(std::string_view key);

    // Whether Shift, Ctrl, Alt or a Super (Windows) key is down right now, on any keyboard, or
    // the key of the grabbed hotkey (see hotkey_key_held).
    bool modifier_held();
    // Whether the grabbed hotkey's key is down: the grab then takes every key event, ours too,
    // so nothing typed or pasted would reach the focused window.
    bool hotkey_key_held();

private:
    struct Impl;
    explicit Keyboard(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The clipboard's whole content: every target its owner offers, with its data.
struct ClipboardTarget {
    std::string target;  // atom name: "UTF8_STRING", "image/png" ...
    std::string type;    // atom name of the data's type
    int format = 8;
    std::string data;
};
using ClipboardContent = std::vector<ClipboardTarget>;

// The current content, empty when the clipboard has no owner or offers nothing readable.
// Runs on the GTK main thread (waiting for it when called elsewhere).
ClipboardContent clipboard_save();
// Owns the clipboard with this text; an error when there is no display.
Result<> clipboard_set_text(std::string_view text);
// Whether a program has fetched the text of the last clipboard_set_text. On X11 a paste is a
// request the target sends when it gets to the keystroke, so this tells when the text arrived.
bool clipboard_text_fetched();
// Owns the clipboard with the saved content and serves it until another owner takes over.
Result<> clipboard_restore(ClipboardContent content);

}  // namespace vl
