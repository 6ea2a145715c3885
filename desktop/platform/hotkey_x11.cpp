/*
 * Turns shortcut texts into a modifier mask and a key symbol, and holds one such combination
 * grabbed on the X root window. Grabbing and ungrabbing are handed to the main loop, where the
 * grab, its handler and the GDK filter's state share one registry. X key events reach key_filter,
 * which compares them with that registry and calls the handler. The key code is also copied into
 * an atomic, so that other threads can read it without touching the registry.
 */
#include "platform/hotkey_x11.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/gtk_main_call.h"

namespace vl {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// Expects a lower-cased name; nullopt makes parse_hotkey try the token as a key.
// "commandorcontrol" gives Ctrl, while plain "command" gives Mod4Mask like "super".
std::optional<unsigned> modifier_mask(const std::string& name) {
    if (name == "ctrl" || name == "control" || name == "commandorcontrol" || name == "cmdorctrl") return ControlMask;
    if (name == "shift") return ShiftMask;
    if (name == "alt" || name == "option") return Mod1Mask;
    if (name == "super" || name == "meta" || name == "win" || name == "cmd" || name == "command") return Mod4Mask;
    return std::nullopt;
}

// Key names beyond what XStringToKeysym reads, as the pages and other platforms write them.
unsigned long named_key(const std::string& name) {
    static const std::array<std::pair<const char*, unsigned long>, 22> names = {{
        {"space", XK_space},       {"enter", XK_Return},      {"return", XK_Return},    {"tab", XK_Tab},
        {"esc", XK_Escape},        {"escape", XK_Escape},     {"backspace", XK_BackSpace},
        {"delete", XK_Delete},     {"del", XK_Delete},        {"insert", XK_Insert},    {"home", XK_Home},
        {"end", XK_End},           {"pageup", XK_Page_Up},    {"pagedown", XK_Page_Down},
        {"up", XK_Up},             {"down", XK_Down},         {"left", XK_Left},        {"right", XK_Right},
        {"arrowup", XK_Up},        {"arrowdown", XK_Down},    {"arrowleft", XK_Left},   {"arrowright", XK_Right},
    }};
    for (const auto& [n, sym] : names)
        if (name == n) return sym;
    return NoSymbol;
}

// Tries the readings in order: one letter or digit, the table, a function key, then the X name.
// Letters and digits have key symbols equal to their character codes, and lower-casing makes "A"
// give 0x61, the symbol of the unshifted key.
std::optional<unsigned long> key_symbol(std::string_view token) {
    std::string name = lower(token);
    if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0]))) return (unsigned long)name[0];
    if (unsigned long sym = named_key(name); sym != NoSymbol) return sym;
    if (name.size() >= 2 && name[0] == 'f' && std::all_of(name.begin() + 1, name.end(), ::isdigit)) {
        int n = std::stoi(name.substr(1));
        // The function key symbols are consecutive, so "F5" gives XK_F1 + 4; "F0" and "F25" are
        // refused.
        if (n >= 1 && n <= 24) return XK_F1 + (n - 1);
        return std::nullopt;
    }
    // X key names are case-sensitive, so the token goes in as written: "KP_Add" is found, "kp_add"
    // is not.
    std::string exact(token);
    if (unsigned long sym = XStringToKeysym(exact.c_str()); sym != NoSymbol) return sym;
    return std::nullopt;
}

struct Grab {
    KeyCode keycode = 0;
    unsigned modifiers = 0;
};

// Has no lock of its own: it is used by key_filter and by functions run through call_on_main_loop,
// and new code must reach it the same way.
struct HotkeyRegistry {
    std::optional<Grab> grab;
    std::function<void(HotkeyEvent)> handler;
    bool filter_installed = false;
};

HotkeyRegistry& registry() {
    static HotkeyRegistry r;
    return r;
}

// The grabbed key for the typing side, which runs on other threads.
std::atomic<unsigned> grabbed_keycode{0};

// The masks of NumLock and CapsLock, which must not stop the combination from firing.
std::vector<unsigned> lock_variants(Display* display) {
    // The X server matches a grab's modifiers exactly, so the combination needs one grab for each
    // lock state. With NumLock on row 4 its mask is 1 << 4 = 16 and the variants are 0, 2, 16 and
    // 18; without a NumLock key 0 and 2 remain.
    unsigned num_lock = 0;
    if (XModifierKeymap* map = XGetModifierMapping(display)) {
        KeyCode num = XKeysymToKeycode(display, XK_Num_Lock);
        // The map has eight rows of max_keypermod key codes, one row per modifier bit. Unused
        // places hold 0, so a missing NumLock key (code 0) must skip the search or it would match
        // them.
        for (int m = 0; m < 8 && num; ++m)
            for (int k = 0; k < map->max_keypermod; ++k)
                if (map->modifiermap[m * map->max_keypermod + k] == num) num_lock = 1u << m;
        XFreeModifiermap(map);
    }
    std::vector<unsigned> variants = {0, LockMask};
    if (num_lock) {
        variants.push_back(num_lock);
        variants.push_back(num_lock | LockMask);
    }
    return variants;
}

constexpr unsigned watched_modifiers = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;

GdkFilterReturn key_filter(GdkXEvent* native, GdkEvent*, gpointer) {
    auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    HotkeyRegistry& r = registry();
    if (!r.grab || event->xkey.keycode != r.grab->keycode) return GDK_FILTER_CONTINUE;
    if (event->type == KeyPress) {
        // Ctrl with NumLock on Mod2 arrives as 4 | 16 = 20; masking leaves 4, which equals a grab
        // of plain Ctrl.
        if ((event->xkey.state & watched_modifiers) != r.grab->modifiers) return GDK_FILTER_CONTINUE;
        if (r.handler) r.handler(HotkeyEvent::pressed);
    } else if (r.handler) {
        // The release counts whatever modifiers are still held: the user may let go of them first.
        r.handler(HotkeyEvent::released);
    }
    return GDK_FILTER_REMOVE;
}

void ungrab(Display* display, Window root, const Grab& grab) {
    for (unsigned variant : lock_variants(display)) XUngrabKey(display, grab.keycode, grab.modifiers | variant, root);
}

// Takes the new grab before giving up the old one, so a refusal leaves the earlier combination and
// its handler in force.
Result<> grab_on_main(const HotkeyCombo& combo, std::function<void(HotkeyEvent)> handler) {
    GdkDisplay* gdk_display = gdk_display_get_default();
    if (!gdk_display || !GDK_IS_X11_DISPLAY(gdk_display)) return fail("no X11 display");
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
    Window root = DefaultRootWindow(display);
    KeyCode keycode = XKeysymToKeycode(display, combo.keysym);
    if (!keycode) return fail("the key is not on the keyboard");

    HotkeyRegistry& r = registry();
    Grab fresh{keycode, combo.modifiers};
    // With the same keys the old and the new grab are one and the same, so releasing either would
    // lose both.
    bool same = r.grab && r.grab->keycode == fresh.keycode && r.grab->modifiers == fresh.modifiers;

    // A refused grab comes back as an asynchronous X error, which would end the program without
    // the trap. XSync makes the server work through the requests before the trap is popped.
    gdk_x11_display_error_trap_push(gdk_display);
    for (unsigned variant : lock_variants(display))
        XGrabKey(display, keycode, combo.modifiers | variant, root, False, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    int error = gdk_x11_display_error_trap_pop(gdk_display);
    if (error) {
        // Whatever variants did succeed are released; an old grab of the same keys is renewed.
        gdk_x11_display_error_trap_push(gdk_display);
        if (!same) ungrab(display, root, fresh);
        else
            for (unsigned variant : lock_variants(display))
                XGrabKey(display, keycode, combo.modifiers | variant, root, False, GrabModeAsync, GrabModeAsync);
        XSync(display, False);
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
        if (error == BadAccess) return fail("the key combination is already taken by another application");
        char text[256] = {};
        XGetErrorText(display, error, text, sizeof text);
        return fail(text);
    }
    if (r.grab && !same) {
        gdk_x11_display_error_trap_push(gdk_display);
        ungrab(display, root, *r.grab);
        XSync(display, False);
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
    }
    r.grab = fresh;
    grabbed_keycode = fresh.keycode;
    r.handler = std::move(handler);
    // Added once and left in place after an ungrab, when key_filter lets events through because
    // the registry holds no grab.
    if (!r.filter_installed) {
        gdk_window_add_filter(gdk_get_default_root_window(), key_filter, nullptr);
        r.filter_installed = true;
    }
    return {};
}

}  // namespace

Result<HotkeyCombo> parse_hotkey(std::string_view text) {
    HotkeyCombo combo;
    bool have_key = false;
    size_t start = 0;
    if (text.empty()) return fail("empty shortcut");
    // The <= lets a trailing "+" show up as an empty part: in "Ctrl+" start becomes 5, the size of
    // the text, and the empty token is refused.
    while (start <= text.size()) {
        size_t end = text.find('+', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view token = text.substr(start, end - start);
        // "Ctrl++" names the plus key itself.
        if (token.empty() && end + 1 == text.size() && end < text.size()) {
            // In "Ctrl++" the second part starts and ends at 5 with size 6, so the token becomes
            // the last "+" and end moves to 6, which finishes the loop.
            token = text.substr(end, 1);
            end = text.size();
        }
        if (token.empty()) return fail("empty part in shortcut");
        if (token.find_first_of(" \t") != std::string_view::npos)
            return fail(fmt::format("unknown key name \"{}\"", token));
        if (auto mask = modifier_mask(lower(token))) {
            if (have_key) return fail("modifiers must come before the key");
            combo.modifiers |= *mask;
        } else {
            if (have_key) return fail("more than one key in shortcut");
            auto sym = token == "+" ? std::optional<unsigned long>(XK_plus) : key_symbol(token);
            if (!sym) return fail(fmt::format("unknown key name \"{}\"", token));
            combo.keysym = *sym;
            have_key = true;
        }
        start = end + 1;
    }
    if (!have_key) return fail("no key in shortcut");
    return combo;
}

bool hotkey_types_text(const HotkeyCombo& combo) {
    if (combo.modifiers & (ControlMask | Mod1Mask | Mod4Mask)) return false;
    // Enter, Tab and BackSpace have no printable character, so the Unicode test below would miss
    // them.
    switch (combo.keysym) {
    case XK_space: case XK_KP_Space: case XK_Return: case XK_KP_Enter:
    case XK_Tab: case XK_KP_Tab: case XK_ISO_Left_Tab: case XK_BackSpace:
        return true;
    default:
        break;
    }
    const gunichar c = gdk_keyval_to_unicode(static_cast<guint>(combo.keysym));
    return c != 0 && g_unichar_isprint(c);
}

// Capturing by reference works because call_on_main_loop returns after the function has run, so
// combo and handler outlive it.
Result<> grab_hotkey(const HotkeyCombo& combo, std::function<void(HotkeyEvent)> handler) {
    return call_on_main_loop<Result<>>([&] { return grab_on_main(combo, std::move(handler)); });
}

void ungrab_hotkey() {
    call_on_main_loop<void>([] {
        HotkeyRegistry& r = registry();
        GdkDisplay* gdk_display = gdk_display_get_default();
        if (!r.grab || !gdk_display || !GDK_IS_X11_DISPLAY(gdk_display)) return;
        Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
        gdk_x11_display_error_trap_push(gdk_display);
        ungrab(display, DefaultRootWindow(display), *r.grab);
        XSync(display, False);
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
        r.grab.reset();
        grabbed_keycode = 0;
        r.handler = nullptr;
    });
}

unsigned grabbed_hotkey_keycode() { return grabbed_keycode; }

}  // namespace vl
