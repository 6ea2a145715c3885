// The application's constant configuration: identity, the three windows, the pages' security
// policy, the package information, the default window icon, the command permissions and the
// embedded pages. Built once at start-up and handed to the desktop shell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "config/assets.h"
#include "config/permissions.h"

namespace vl {

struct SemVer {
    uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;
    std::string build;
};

// "MAJOR.MINOR.PATCH[-pre][+build]".
Result<SemVer> parse_semver(std::string_view text);
std::string format_semver(const SemVer& version);

struct ProductInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
};

struct WindowSpec {
    std::string label;
    std::string page;  // path in the asset set, without the leading "/"
    std::string title;
    double width = 0, height = 0;
    std::optional<std::pair<double, double>> min_size;
    bool visible = false;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool focusable = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool shadow = true;
    bool drag_drop = true;
};

struct SecurityConfig {
    std::string csp;
    bool modify_csp = true;  // the shell adds the pages' script hashes
    bool freeze_prototype = false;
    bool serve_local_files = false;
};

struct PackagingData {
    std::vector<std::string> external_binaries;
    std::vector<std::string> icon_files;
};

struct WindowIcon {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;  // rows top to bottom, four bytes per pixel
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowSpec> windows;
    SecurityConfig security;
    PackagingData packaging;
    AssetSet assets;
    WindowIcon default_icon;
    ProductInfo package_info;
    PermissionTable permissions;

    const WindowSpec* window(std::string_view label) const;
};

// Assembles the record around the asset set of the built pages.
Result<AppContext> build_app_context(AssetSet assets);

// The content security policy an HTML page is served with: the configured policy plus a
// "script-src" of 'self' and the page's script hashes.
std::string page_csp(const AppContext& context, std::string_view page_path);

// Runs `build_app_context` on a thread with an 8 MiB stack and waits for it.
Result<AppContext> build_app_context_on_large_stack(AssetSet assets);

}  // namespace vl
