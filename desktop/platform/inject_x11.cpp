/*
 * Sends text and single keys through XTest on an X connection of its own, and reads or takes the
 * clipboard through GTK. Text is split into code points, which go out on the layout's keys for tab
 * and line feed or on unused key codes remapped for them; a Keyboard keeps those codes until its
 * destructor clears them. The clipboard functions run on the main loop and hand GTK a heap copy of
 * the content, which callbacks serve and later free. A flag set while serving tells other threads
 * that the text was fetched.
 */
#include "platform/inject_x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "common/text.h"
#include "platform/gtk_main_call.h"
#include "platform/hotkey_x11.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

// A remapped key code is read by the focused client some time after the event is sent; the
// client looks the code up in the mapping it has then, which on a busy machine can be a good
// while later. So each character keeps its own spare code while it is in use, and a code gets a
// new character only when its last one was typed a grace period ago (also before the codes are
// cleared at the end).
constexpr auto remap_settle = 8ms;
constexpr size_t max_spare_codes = 64;
constexpr auto code_reuse_grace = 1s;

// Latin-1 characters are their own key symbols, so "é" gives 0xe9; the rest use X's Unicode range,
// so "€" (U+20AC) gives 0x010020ac.
unsigned long keysym_for(char32_t c) {
    if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
    return 0x01000000ul + c;
}

unsigned long keysym_by_name(std::string_view name) {
    static const std::array<std::pair<const char*, unsigned long>, 6> names = {{
        {"Control_L", XK_Control_L}, {"Shift_L", XK_Shift_L}, {"Return", XK_Return},
        {"Tab", XK_Tab},             {"v", XK_v},             {"Alt_L", XK_Alt_L},
    }};
    for (const auto& [n, sym] : names)
        if (name == n) return sym;
    std::string text(name);
    return XStringToKeysym(text.c_str());
}

}  // namespace

struct Keyboard::Impl {
    Display* display = nullptr;
    // Keys sent down and not yet up, so that the destructor can release them.
    std::set<KeyCode> held;
    // Spare codes remapped by this keyboard (cleared when it goes), with their character and
    // when it was last typed.
    struct SpareCode {
        KeyCode code;
        unsigned long sym = NoSymbol;
        // Starts at the clock's epoch, so codes not used yet count as the oldest and are taken
        // first.
        std::chrono::steady_clock::time_point used;
    };
    std::vector<SpareCode> spare;
    std::chrono::steady_clock::time_point last_typed;

    Result<KeyCode> keycode(std::string_view name) {
        unsigned long sym = keysym_by_name(name);
        KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
        if (!code) return fail("no key \"" + std::string(name) + "\" on the keyboard");
        return code;
    }

    // Queues the event and keeps held in step; callers follow with XSync so that it goes out at
    // once.
    void key(KeyCode code, bool down) {
        XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
        if (down) held.insert(code);
        else held.erase(code);
    }

    // Key codes that no key symbol uses, from the top of the range.
    void find_spare_codes() {
        int min_code = 0, max_code = 0, per_code = 0;
        XDisplayKeycodes(display, &min_code, &max_code);
        KeySym* map = XGetKeyboardMapping(display, KeyCode(min_code), max_code - min_code + 1, &per_code);
        if (!map) return;
        for (int code = max_code; code >= min_code && spare.size() < max_spare_codes; --code) {
            bool empty = true;
            // The map holds per_code symbols for each code in turn: with min_code 8 and per_code
            // 7, code 250 starts at 242 * 7 = 1694. A single symbol in that row rules the code
            // out, since remapping it would change a real key.
            for (int i = 0; i < per_code; ++i)
                if (map[(code - min_code) * per_code + i] != NoSymbol) empty = false;
            if (empty) spare.push_back({KeyCode(code)});
        }
        XFree(map);
    }

    void map_code(KeyCode code, unsigned long sym) {
        // The same symbol without and with Shift, so a Shift that is down does not change the
        // character. Passing NoSymbol makes the code empty again.
        KeySym syms[2] = {sym, sym};
        XChangeKeyboardMapping(display, code, 2, syms, 1);
        XSync(display, False);
    }

    // In "aba" the first a and the b each get a code, and the second a goes out on the first code
    // again, with no remapping and no wait.
    Result<> type_code_point(char32_t c) {
        // Tab and line feed use the layout's own keys when it has them, and otherwise go through a
        // spare code like other characters.
        if (c == U'\t' || c == U'\n') {
            KeyCode code = XKeysymToKeycode(display, c == U'\t' ? XK_Tab : XK_Return);
            if (code) {
                key(code, true);
                key(code, false);
                XSync(display, False);
                return {};
            }
        }
        if (spare.empty()) find_spare_codes();
        if (spare.empty()) return fail("no free key code to type with");
        unsigned long sym = c == U'\t' ? XK_Tab : c == U'\n' ? XK_Return : keysym_for(c);
        SpareCode* slot = nullptr;
        for (auto& s : spare)
            if (s.sym == sym) slot = &s;
        if (!slot) {
            // Takes the code idle longest; among unused ones the strict < keeps the first in the
            // list, the highest code. With 64 codes in use, a 65th character takes over the one
            // typed longest ago.
            slot = &spare.front();
            for (auto& s : spare)
                if (s.used < slot->used) slot = &s;
            auto since = std::chrono::steady_clock::now() - slot->used;
            // A code typed 300 ms ago waits another 700 ms, so a slow client can still read the
            // old character; a code without a character needs no wait.
            if (slot->sym != NoSymbol && since < code_reuse_grace) std::this_thread::sleep_for(code_reuse_grace - since);
            map_code(slot->code, sym);
            slot->sym = sym;
            // Gives clients time to take in the new mapping before the key that depends on it
            // arrives.
            std::this_thread::sleep_for(remap_settle);
        }
        key(slot->code, true);
        key(slot->code, false);
        XSync(display, False);
        slot->used = std::chrono::steady_clock::now();
        return {};
    }

    // Releases the keys first, then empties the remapped codes, then closes the connection. It can
    // block for up to code_reuse_grace when text was typed just before.
    ~Impl() {
        if (!display) return;
        // Loops over a copy because key() erases from held.
        for (KeyCode code : std::set<KeyCode>(held)) key(code, false);
        bool mapped = false;
        for (const auto& s : spare) mapped = mapped || s.sym != NoSymbol;
        if (mapped) {
            auto since = std::chrono::steady_clock::now() - last_typed;
            if (since < code_reuse_grace) std::this_thread::sleep_for(code_reuse_grace - since);
            for (const auto& s : spare)
                if (s.sym != NoSymbol) map_code(s.code, NoSymbol);
        }
        XSync(display, False);
        XCloseDisplay(display);
    }
};

Keyboard::Keyboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Keyboard::~Keyboard() = default;

Result<std::unique_ptr<Keyboard>> Keyboard::open() {
    auto impl = std::make_unique<Impl>();
    impl->display = XOpenDisplay(nullptr);
    if (!impl->display) return fail("cannot open the X display");
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    // Failing here destroys impl, whose destructor closes the display.
    if (!XTestQueryExtension(impl->display, &event_base, &error_base, &major, &minor))
        return fail("the X server has no XTEST extension");
    return std::unique_ptr<Keyboard>(new Keyboard(std::move(impl)));
}

// Stops at the first character that fails; those before it have already been sent.
Result<> Keyboard::type_text(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return fail("the text holds a NUL character");
    std::string valid = utf8_lossy(text);
    std::string_view view = valid;
    for (size_t pos = 0; pos < view.size();) {
        char32_t c = next_code_point(view, pos);
        Result<> typed = impl_->type_code_point(c);
        // Recorded for a failed character too; the destructor measures its wait from this time.
        impl_->last_typed = std::chrono::steady_clock::now();
        if (!typed) return typed;
    }
    return {};
}

Result<> Keyboard::press(std::string_view key) {
    auto code = impl_->keycode(key);
    if (!code) return fail(code.error());
    impl_->key(*code, true);
    XSync(impl_->display, False);
    return {};
}

Result<> Keyboard::release(std::string_view key) {
    auto code = impl_->keycode(key);
    if (!code) return fail(code.error());
    impl_->key(*code, false);
    XSync(impl_->display, False);
    return {};
}

Result<> Keyboard::click(std::string_view key) {
    auto code = impl_->keycode(key);
    if (!code) return fail(code.error());
    impl_->key(*code, true);
    impl_->key(*code, false);
    XSync(impl_->display, False);
    return {};
}

namespace {

// XQueryKeymap gives one bit for each key code: code 37 is bit 5 of byte 4. Code 0 reports false,
// which covers both a symbol without a key and the absence of a grabbed hotkey.
bool key_down(const char (&keys)[32], unsigned code) { return code > 0 && code < 256 && (keys[code / 8] & (1 << (code % 8))); }

}  // namespace

bool Keyboard::modifier_held() {
    char keys[32] = {};
    XQueryKeymap(impl_->display, keys);
    static const unsigned long modifiers[] = {XK_Shift_L,   XK_Shift_R, XK_Control_L, XK_Control_R, XK_Alt_L,
                                              XK_Alt_R,     XK_Meta_L,  XK_Meta_R,    XK_Super_L,   XK_Super_R};
    for (unsigned long sym : modifiers)
        if (key_down(keys, XKeysymToKeycode(impl_->display, sym))) return true;
    return key_down(keys, grabbed_hotkey_keycode());
}

bool Keyboard::hotkey_key_held() {
    char keys[32] = {};
    XQueryKeymap(impl_->display, keys);
    return key_down(keys, grabbed_hotkey_keycode());
}

// ---- Clipboard ---------------------------------------------------------------------------------

namespace {

bool gtk_display_ready() { return gdk_display_get_default() != nullptr; }

// Targets that describe the selection rather than hold its data.
bool meta_target(const std::string& name) {
    // Asking for DELETE would tell the owner to delete the selection, so clipboard_save must not
    // fetch these like data.
    return name == "TARGETS" || name == "MULTIPLE" || name == "TIMESTAMP" || name == "SAVE_TARGETS" ||
           name == "DELETE" || name == "INSERT_SELECTION" || name == "INSERT_PROPERTY";
}

std::string atom_text(GdkAtom atom) {
    gchar* name = gdk_atom_name(atom);
    std::string text = name ? name : "";
    g_free(name);
    return text;
}

// GTK calls this when a program asks for a target; index is the number clipboard_restore gave that
// target, its position in the content.
void serve_content(GtkClipboard*, GtkSelectionData* selection, guint index, gpointer data) {
    auto* content = static_cast<ClipboardContent*>(data);
    if (index >= content->size()) return;
    const ClipboardTarget& t = (*content)[index];
    gtk_selection_data_set(selection, gdk_atom_intern(t.type.c_str(), FALSE), t.format,
                           reinterpret_cast<const guchar*>(t.data.data()), int(t.data.size()));
}

void free_content(GtkClipboard*, gpointer data) { delete static_cast<ClipboardContent*>(data); }

// Set on the main loop when a program fetches the text we own; cleared by each new text.
std::atomic<bool> text_fetched{false};

// The flag is set when GTK could convert the text to the requested target, so a refused request
// does not count as a fetch.
void serve_text(GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
    const auto* text = static_cast<const std::string*>(data);
    if (gtk_selection_data_set_text(selection, text->data(), int(text->size()))) text_fetched = true;
}

void free_text(GtkClipboard*, gpointer data) { delete static_cast<std::string*>(data); }

}  // namespace

// The gtk_clipboard_wait calls run the main loop while the owner answers, so other handlers can
// run in the middle of this function.
ClipboardContent clipboard_save() {
    return call_on_main_loop<ClipboardContent>([] {
        ClipboardContent content;
        if (!gtk_display_ready()) return content;
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        GdkAtom* targets = nullptr;
        gint count = 0;
        if (!gtk_clipboard_wait_for_targets(clipboard, &targets, &count)) return content;
        for (gint i = 0; i < count; ++i) {
            std::string name = atom_text(targets[i]);
            if (meta_target(name)) continue;
            GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, targets[i]);
            if (!data) continue;
            int length = gtk_selection_data_get_length(data);
            // A negative length means the owner did not deliver; zero is valid and kept as an
            // entry with empty data.
            if (length >= 0) {
                const guchar* bytes = gtk_selection_data_get_data(data);
                content.push_back({name, atom_text(gtk_selection_data_get_data_type(data)),
                                   gtk_selection_data_get_format(data),
                                   std::string(reinterpret_cast<const char*>(bytes), size_t(length))});
            }
            gtk_selection_data_free(data);
        }
        g_free(targets);
        return content;
    });
}

Result<> clipboard_set_text(std::string_view text) {
    return call_on_main_loop<Result<>>([&]() -> Result<> {
        if (!gtk_display_ready()) return fail("no display");
        GtkTargetList* list = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add_text_targets(list, 0);
        gint count = 0;
        GtkTargetEntry* entries = gtk_target_table_new_from_list(list, &count);
        gtk_target_list_unref(list);
        // On the heap because requests come after this function has returned; GTK calls free_text
        // once the clipboard gets other content.
        auto* owned = new std::string(text);
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        bool taken = gtk_clipboard_set_with_data(clipboard, entries, guint(count), serve_text, free_text, owned);
        gtk_target_table_free(entries, count);
        if (!taken) {
            // GTK does not call free_text when the take fails, so the copy is deleted here.
            delete owned;
            return fail("the clipboard could not be taken");
        }
        // Requests are served by this same main loop, so none for the new text can slip in before
        // the flag is cleared.
        text_fetched = false;
        return {};
    });
}

bool clipboard_text_fetched() { return text_fetched; }

Result<> clipboard_restore(ClipboardContent content) {
    return call_on_main_loop<Result<>>([&]() -> Result<> {
        if (!gtk_display_ready()) return fail("no display");
        // With nothing saved the clipboard keeps its present content, and that counts as success.
        if (content.empty()) return {};
        // GTK copies the target names; the content itself is freed by free_content.
        std::vector<std::string> names;
        // The names are all in place before pointers to them are taken, as a growing vector would
        // move the strings.
        for (const auto& t : content) names.push_back(t.target);
        std::vector<GtkTargetEntry> entries;
        // The last field comes back to serve_content as its index.
        for (size_t i = 0; i < names.size(); ++i) entries.push_back({names[i].data(), 0, guint(i)});
        auto* owned = new ClipboardContent(std::move(content));
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (!gtk_clipboard_set_with_data(clipboard, entries.data(), guint(entries.size()), serve_content,
                                         free_content, owned)) {
            delete owned;
            return fail("the clipboard could not be taken");
        }
        return {};
    });
}

}  // namespace vl
