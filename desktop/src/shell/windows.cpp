#include "shell/windows.h"

#include "common/diag.h"
#include "common/thread.h"
#include "core/app.h"
#include "core/events.h"
#include "platform/shell.h"
#include "platform/tray_icon.h"
#include "shell/live.h"

namespace vl {
namespace {

constexpr std::string_view overlay_missing = "overlay window missing";
// How long the end waits for the pages to store the sessions they were recording. A stopped
// session is stored when the engine reports "ready" after its last words, or 4 s after the stop.
constexpr std::chrono::seconds pages_finish_limit{5};

bool has(App& app, std::string_view label) { return app.shell && app.shell->has_window(label); }

}  // namespace

bool tray_host_present(App& app) { return app.tray && app.tray->host_present(); }

void show_main_window(App& app) {
    if (!has(app, "main")) return;
    (void)app.shell->show_window("main");
    (void)app.shell->focus_window("main");
}

void show_hidden_start(App& app) {
    if (!has(app, "main") || tray_host_present(app)) return;
    diag("tray", "no system tray is running; the main window starts minimised instead of hidden");
    (void)app.shell->minimize_window("main");
}

void hide_on_close(App& app, std::string_view label) {
    if (!has(app, label)) return;
    // Only the tray brings a hidden main window back: without a tray host the close ends the
    // application, as "Quit" does, rather than leave it running out of reach.
    if (label == "main" && !tray_host_present(app)) {
        diag("tray", "the main window was closed and no system tray is running; Velloran ends");
        end_application(app, 0);
        return;
    }
    (void)app.shell->hide_window(label);
}

void end_application(App& app, int code) {
    if (!app.shell || app.ending.exchange(true)) return;
    for (std::string_view label : {"main", "overlay", "indicator"})
        if (has(app, label)) (void)app.shell->hide_window(label);
    // Off the event loop: the stop waits for the capture thread, and the pages store the session
    // through commands that the loop delivers.
    auto ending = start_thread("ending", [&app, code] {
        if (app.state.load()) (void)stop_live_session(app);
        if (!app.open_live_records.wait_until_none(std::chrono::steady_clock::now() + pages_finish_limit))
            diag("app", "a live session was still being stored when Velloran ended");
        app.shell->exit(code);
    });
    if (ending) {
        app.ending_thread = std::move(*ending);
    } else {
        diagf("app", "ending at once: {}", ending.error());
        app.shell->exit(code);
    }
}

Result<> set_overlay_visible(App& app, bool visible) {
    if (!has(app, "overlay")) return fail(std::string(overlay_missing));
    if (visible) {
        (void)app.shell->set_ignore_cursor_events("overlay", false);
        if (auto shown = app.shell->show_window("overlay"); !shown) return shown;
        (void)emit_flag(*app.events, "overlay:pin", false);
        (void)emit_flag(*app.events, "overlay:visible", true);
    } else {
        if (auto hidden = app.shell->hide_window("overlay"); !hidden) return hidden;
        (void)emit_flag(*app.events, "overlay:visible", false);
    }
    return {};
}

Result<> set_overlay_click_through(App& app, bool enabled) {
    if (!has(app, "overlay")) return fail(std::string(overlay_missing));
    if (auto set = app.shell->set_ignore_cursor_events("overlay", enabled); !set) return set;
    (void)emit_flag(*app.events, "overlay:pin", enabled);
    return {};
}

void set_indicator_visible(App& app, bool show) {
    if (!has(app, "indicator")) return;
    if (show) {
        (void)app.shell->show_window("indicator");
        (void)app.shell->set_ignore_cursor_events("indicator", true);
    } else {
        (void)app.shell->hide_window("indicator");
    }
}

}  // namespace vl
