// The tray icon with its menu (an AppIndicator / StatusNotifierItem). Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/app_context.h"

namespace vl {

// Rows top to bottom, four bytes per pixel, as the application's window icon.
using TrayImage = WindowIcon;

struct TrayMenuItem {
    std::string id;
    std::string text;
};

struct TrayOptions {
    std::string id;
    TrayImage icon;
    std::string tooltip;
    std::vector<TrayMenuItem> items;
    std::function<void(std::string_view item_id)> on_menu;
    // The icon's own activation (a middle click; indicator hosts keep left and right clicks for
    // the menu).
    std::function<void()> on_activate;
};

class Tray {
public:
    // Fails only when the icon or the menu cannot be made. A desktop without a tray host still
    // gets its icon object (it appears when a host starts); that case is told once on stderr.
    static Result<std::unique_ptr<Tray>> create(TrayOptions options);
    virtual ~Tray() = default;
    virtual void set_tooltip(const std::string& text) = 0;
    virtual void set_icon(const TrayImage& image) = 0;
    // Removes the icon from the tray.
    virtual void remove() = 0;
    // Whether a tray host shows the icon now (one may start or go at any time). Asks the session
    // bus and waits for its answer.
    virtual bool host_present() const = 0;
};

}  // namespace vl
