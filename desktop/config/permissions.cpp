/*
 * Decides which commands, events and links a page may use, refusing by default except for the
 * application commands of `main`. The table is built once by one function and the checks only read
 * it. A facility command is allowed when at least one grant matches the calling window, and the
 * scope numbers on such grants lead the link check to its URL patterns. Matching returns pointers
 * into the table, so the table must outlive them and its grant lists must not change meanwhile.
 */
#include "config/permissions.h"

#include <fmt/format.h>

namespace vl {

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matcher with one backtrack point: the last '*' seen.
    size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        // Tested before the literal case, so a '*' in the pattern stays a wildcard even when the
        // text has a '*' at the same place.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Let the last star swallow one more character and retry what follows it. For "a*bc"
            // on "abbc", the star first takes nothing, 'c' fails against the second 'b', then the
            // star takes the first 'b' and the rest matches.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Text is used up here, so leftover pattern other than stars means no match. An empty pattern
    // matches only empty text.
    return p == pattern.size();
}

namespace {

struct Facility {
    const char* name;
    std::vector<const char*> commands;
};

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. A command missing from this list gets no grant and is refused to every window, `main`
// included.
const std::vector<Facility>& granted_commands() {
    static const std::vector<Facility> facilities = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
          "supports_multiple_windows", "version"}},
        {"dialog", {"message", "open", "save"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
          "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
          "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
          "set_text", "text"}},
        {"opener", {"open_url"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
          "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name",  "available_monitors", "current_monitor",  "cursor_position",
          "get_all_windows", "inner_position",    "inner_size",       "internal_toggle_maximize",
          "is_always_on_top", "is_closable",      "is_decorated",     "is_enabled",
          "is_focused",     "is_fullscreen",      "is_maximizable",   "is_maximized",
          "is_minimizable", "is_minimized",       "is_resizable",     "is_visible",
          "monitor_from_point", "outer_position", "outer_size",       "primary_monitor",
          "scale_factor",   "scene_identifier",   "set_position",     "start_dragging",
          "theme",          "title"}},
    };
    return facilities;
}

}  // namespace

PermissionTable build_permission_table() {
    PermissionTable table;
    // The patterns hold no star, so they match these labels exactly. The webview list is empty,
    // which leaves the decision to the window label alone.
    CommandGrant grant{{"indicator", "main", "overlay"}, {}, GrantOrigin::local, std::nullopt};
    for (const auto& facility : granted_commands()) {
        for (const char* command : facility.commands) {
            // Keys look like "plugin:dialog|open", and callers must pass the command in exactly
            // this form for the lookup to succeed.
            auto& grants = table.allowed[fmt::format("plugin:{}|{}", facility.name, command)];
            CommandGrant g = grant;
            // This number must equal the `command_scopes` key filled in below; a scope that is not
            // found is skipped, and every link would then be refused.
            if (std::string_view(facility.name) == "opener") g.scope = 1;
            grants.push_back(g);
        }
    }
    // Two entries carry the same grant twice; harmless, and kept so the table reads as shipped.
    table.allowed["plugin:window|outer_size"].push_back(grant);
    table.allowed["plugin:window|primary_monitor"].push_back(grant);

    UrlScope site;
    // The slash before the star stops a longer host name that merely begins with the same text
    // from matching. The bare address has no slash, so it needs the second pattern.
    site.allow.push_back({std::string(maker_site_url) + "/*"});
    site.allow.push_back({std::string(maker_site_url)});
    table.command_scopes[1] = site;

    // Do not add `main` here without listing all its commands: a listed window is held to its
    // list, and the blanket permission applies only while `main` has none.
    table.page_commands["overlay"] = {"set_overlay_click_through", "set_overlay_visible"};
    table.page_commands["indicator"] = {};
    // The main page feeds the captions window; the overlay and indicator pages send nothing.
    table.page_events["main"] = {{"subtitle:font", "overlay"}, {"subtitle:update", "overlay"}};
    return table;
}

std::vector<const CommandGrant*> matching_grants(const PermissionTable& table, std::string_view command,
                                                 std::string_view window, std::string_view webview, bool local) {
    std::vector<const CommandGrant*> found;
    auto it = table.allowed.find(std::string(command));
    if (it == table.allowed.end() || !local) return found;
    // A grant is added once however many of its patterns match, but a grant stored twice is
    // returned twice, as for "plugin:window|outer_size".
    for (const auto& grant : it->second) {
        bool matches = false;
        for (const auto& pattern : grant.window_patterns) matches = matches || glob_match(pattern, window);
        for (const auto& pattern : grant.webview_patterns) matches = matches || glob_match(pattern, webview);
        if (matches) found.push_back(&grant);
    }
    return found;
}

Result<> check_page_command(const PermissionTable& table, std::string_view command, std::string_view window,
                            bool local) {
    auto refused = [&] { return fail(fmt::format("Command {} not allowed by ACL", command)); };
    if (!local) return refused();
    if (command.starts_with("plugin:")) {
        // The window label also serves as the webview label. The prefix alone selects this branch,
        // so `main` needs a grant for facility commands too.
        if (matching_grants(table, command, window, window, local).empty()) return refused();
        return {};
    }
    auto list = table.page_commands.find(window);
    if (list == table.page_commands.end()) {
        if (window == "main") return {};
        return refused();
    }
    if (!list->second.contains(std::string(command))) return refused();
    return {};
}

Result<> check_page_event(const PermissionTable& table, std::string_view window, std::string_view event,
                          std::optional<std::string_view> target) {
    // An event without a target is refused even for `main`. "subtitle:update" from `main` passes
    // to "overlay" but not to "indicator".
    if (auto routes = table.page_events.find(window); routes != table.page_events.end() && target) {
        if (auto route = routes->second.find(event); route != routes->second.end() && route->second == *target)
            return {};
    }
    return fail(fmt::format("Event {} to {} not allowed by ACL", event, target ? *target : "every window"));
}

Result<> check_url_scope(const PermissionTable& table, const std::vector<const CommandGrant*>& grants,
                         std::string_view url) {
    bool allowed = false, denied = false;
    for (const auto* grant : grants) {
        // Grants without a scope add no patterns, so an empty or wholly unscoped list ends in
        // refusal.
        if (!grant->scope) continue;
        auto scope = table.command_scopes.find(*grant->scope);
        if (scope == table.command_scopes.end()) continue;
        for (const auto& entry : scope->second.allow) allowed = allowed || glob_match(entry.url, url);
        // Both flags gather over all grants before the decision, so one matching deny pattern wins
        // whatever the order of the grants.
        for (const auto& entry : scope->second.deny) denied = denied || glob_match(entry.url, url);
    }
    if (!allowed || denied) return fail(fmt::format("Not allowed to open url {}", url));
    return {};
}

}  // namespace vl
