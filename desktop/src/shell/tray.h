// The tray icon: its menu, the listening mark and the "Quit" path.
#pragma once

#include <string_view>

#include "common/result.h"
#include "platform/tray_icon.h"

namespace vl {

struct App;

// The last step of set-up: icon "main" with "Show Window", "Start/Stop Dictation", "Quit".
Result<> create_tray(App& app);
void on_tray_menu(App& app, std::string_view item_id);
// Tooltip and icon for a running live session, or back to idle. Any thread; never fails.
void set_tray_listening(App& app, bool listening);

// The icon with a red dot in its lower right corner: r = 0.3 × the shorter side.
TrayImage listening_icon(const TrayImage& icon);

}  // namespace vl
