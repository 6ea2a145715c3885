#include "input/inject.h"

#include <chrono>
#include <thread>

#include "common/diag.h"
#include "common/text.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

// Whether the buffered text must wait: unforced while any key that blocks injection is held;
// an error when the hotkey's grab would swallow a forced injection.
Result<bool> must_wait(TextInjector& injector, bool forced) {
    if (!forced) return injector.keyboard->modifier_held();
    if (injector.keyboard->hotkey_key_held()) {
        diagf("inject", "{}", hotkey_held_text);
        return fail(std::string(hotkey_held_text));
    }
    return false;
}

Result<> paste(TextInjector& injector, bool forced) {
    if (trim_white_space(utf8_lossy(injector.paste_buffer)).empty()) return {};
    auto wait = must_wait(injector, forced);
    if (!wait) return fail(wait.error());
    if (*wait) return {};
    std::string text = std::move(injector.paste_buffer);
    injector.paste_buffer.clear();

    // Everything the clipboard offers (text, images, files) is kept and put back afterwards.
    ClipboardContent saved = clipboard_save();
    if (auto set = clipboard_set_text(text); !set) {
        diagf("inject", "clipboard set failed: {}", set.error());
        return fail(std::string(clipboard_unavailable_text));
    }
    std::this_thread::sleep_for(30ms);
    Keyboard& keyboard = *injector.keyboard;
    Result<> keys = keyboard.press("Control_L");
    Result<> v = keyboard.click("v");
    Result<> up = keyboard.release("Control_L");
    if (keys && !v) keys = v;
    if (keys && !up) keys = up;
    std::this_thread::sleep_for(150ms);
    // A target slower than that (a busy machine) fetches the text later; restoring first would
    // paste the user's old clipboard in place of the dictation. Wait for the fetch, within limits.
    if (keys && !saved.empty()) {
        for (auto waited = 150ms; !clipboard_text_fetched() && waited < 2s; waited += 10ms)
            std::this_thread::sleep_for(10ms);
        // Then the keystroke went nowhere, or to a program that does not paste with it.
        if (!clipboard_text_fetched()) diag("inject", "no program fetched the pasted text within 2 s");
    }
    if (!saved.empty()) (void)clipboard_restore(std::move(saved));
    if (!keys) {
        diagf("inject", "paste keystroke failed: {}", keys.error());
        return fail(std::string(paste_blocked_text));
    }
    return {};
}

Result<> type(TextInjector& injector, bool forced) {
    if (injector.type_buffer.empty()) return {};
    auto wait = must_wait(injector, forced);
    if (!wait) return fail(wait.error());
    if (*wait) return {};
    std::string text = std::move(injector.type_buffer);
    injector.type_buffer.clear();
    if (auto typed = injector.keyboard->type_text(text); !typed) {
        diagf("inject", "typing failed: {}", typed.error());
        return fail(std::string(typing_blocked_text));
    }
    return {};
}

}  // namespace

Result<> inject_text(TextInjector& injector, bool forced) {
    return injector.use_paste ? paste(injector, forced) : type(injector, forced);
}

Result<> inject_final(TextInjector& injector) {
    bool pending = !injector.type_buffer.empty() || !trim_white_space(utf8_lossy(injector.paste_buffer)).empty();
    if (pending) {
        auto start = std::chrono::steady_clock::now();
        while (injector.keyboard->modifier_held() && std::chrono::steady_clock::now() - start < 5s)
            std::this_thread::sleep_for(10ms);
    }
    return inject_text(injector, true);
}

}  // namespace vl
