/*
 * Connects the tray icon to the application: menu picks and activation go out to the window and
 * live-session functions, and the listening state comes back as a tooltip and an icon. The
 * callbacks hold `app` by reference, so it must outlive them. Each icon change starts from the
 * shell's unmarked default icon, so returning to idle needs no saved copy.
 */
#include "shell/tray.h"

#include <algorithm>

#include "common/diag.h"
#include "core/app.h"
#include "platform/shell.h"
#include "shell/live.h"
#include "shell/windows.h"

namespace vl {
namespace {

TrayImage default_icon(App& app) { return app.shell->context().default_icon; }

}  // namespace

TrayImage listening_icon(const TrayImage& icon) {
    TrayImage out = icon;
    // A 32×32 icon gives r = 9.6 and a centre at 21.4, so the dot ends at 31, the last column and
    // row.
    const float r = static_cast<float>(std::min(icon.width, icon.height)) * 0.3f;
    const float cx = static_cast<float>(icon.width) - r - 1;
    const float cy = static_cast<float>(icon.height) - r - 1;
    for (uint32_t y = 0; y < icon.height; ++y) {
        for (uint32_t x = 0; x < icon.width; ++x) {
            const float dx = static_cast<float>(x) - cx, dy = static_cast<float>(y) - cy;
            if (dx * dx + dy * dy > r * r) continue;
            const size_t at = 4 * (size_t(y) * icon.width + x);
            // An `rgba` shorter than 4 × width × height leaves the pixels it lacks unpainted
            // instead of being written past its end.
            if (at + 3 >= out.rgba.size()) continue;
            out.rgba[at] = 0xE0;
            out.rgba[at + 1] = 0x45;
            out.rgba[at + 2] = 0x45;
            out.rgba[at + 3] = 0xFF;
        }
    }
    return out;
}

Result<> create_tray(App& app) {
    TrayOptions options;
    options.id = "main";
    options.icon = default_icon(app);
    options.tooltip = "Velloran";
    options.items = {{"show", "Show Window"}, {"dictate", "Start/Stop Dictation"}, {"quit", "Quit"}};
    options.on_menu = [&app](std::string_view id) { on_tray_menu(app, id); };
    options.on_activate = [&app] { show_main_window(app); };
    auto tray = Tray::create(std::move(options));
    if (!tray) return fail(tray.error());
    app.tray = std::move(*tray);
    return {};
}

void on_tray_menu(App& app, std::string_view item_id) {
    if (item_id == "show") {
        show_main_window(app);
    } else if (item_id == "dictate") {
        // A running session (of either kind) is stopped; otherwise a dictation starts.
        if (stop_live_session(app)) return;
        if (auto started = start_dictation(app); !started) diagf("tray", "failed to start dictation: {}", started.error());
    } else if (item_id == "quit") {
        end_application(app, 0);
    }
}

void set_tray_listening(App& app, bool listening) {
    if (!app.shell) return;
    app.shell->post([&app, listening] {
        // Tested when the posted task runs, not when it is queued, because the tray may not exist
        // at that point.
        if (!app.tray) return;
        app.tray->set_tooltip(listening ? "Velloran is listening" : "Velloran");
        TrayImage icon = default_icon(app);
        // Without pixels to draw on, only the tooltip changes.
        if (icon.width == 0 || icon.height == 0) return;
        app.tray->set_icon(listening ? listening_icon(icon) : icon);
    });
}

}  // namespace vl
