// The main window, the captions overlay and the dictation indicator, as the back end drives them.
#pragma once

#include <string_view>

#include "common/result.h"

namespace vl {

struct App;

// Whether a tray host shows the application's icon now (asks the session bus); false without a
// tray. Main thread.
bool tray_host_present(App& app);

// Shows and focuses `main`; never fails.
void show_main_window(App& app);
// After a start with --hidden: the main window stays with the tray, or shows minimised when no
// tray host could bring it back.
void show_hidden_start(App& app);
// A window's close button only hides that window; the main window's ends the application when
// no tray host could bring it back.
void hide_on_close(App& app, std::string_view label);

// Ends the application with `code` ("Quit", or the main window closed with no tray host): the
// windows are hidden at once; a live session is stopped as the Stop button stops it, and the
// event loop ends once the pages have stored the sessions they were recording (5 s at the most).
// Only the first request counts. Any thread.
void end_application(App& app, int code);

// Shows the overlay catching the mouse ("overlay:pin" false, then "overlay:visible" true), or
// hides it ("overlay:visible" false). "overlay window missing" without the window.
Result<> set_overlay_visible(App& app, bool visible);
// Click-through on or off, then "overlay:pin" with the value.
Result<> set_overlay_click_through(App& app, bool enabled);
// Shown click-through, or hidden; failures are ignored.
void set_indicator_visible(App& app, bool show);

}  // namespace vl
