// Which commands each window's page may call.
//
// Facility commands ("plugin:<facility>|<command>") are closed unless the table grants them;
// every grant covers the three windows, for the application's own pages only. The
// application's own commands are checked per window against the list of what its page uses:
// `main` may call any of them, `overlay` and `indicator` only their short lists.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vl {

// Glob over a whole text: "*" stands for any run of characters, everything else for itself.
bool glob_match(std::string_view pattern, std::string_view text);

struct UrlScopeEntry {
    std::string url;  // glob pattern
};

struct UrlScope {
    std::vector<UrlScopeEntry> allow;
    std::vector<UrlScopeEntry> deny;
};

enum class GrantOrigin { local };

struct CommandGrant {
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
    GrantOrigin origin = GrantOrigin::local;
    std::optional<uint64_t> scope;
};

struct PermissionTable {
    std::map<std::string, std::vector<CommandGrant>> allowed;
    std::map<std::string, std::vector<CommandGrant>> denied;
    std::map<uint64_t, UrlScope> command_scopes;
    // Application commands the non-main windows' pages use; `main` is not listed (all allowed).
    std::map<std::string, std::set<std::string>, std::less<>> page_commands;
    // Page events each window's page may send, by event name, with the one window each goes to.
    // Page events reach only pages, never the back end's listeners.
    std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> page_events;
};

// The maker's web site: the only place the link opener may send the browser.
inline constexpr std::string_view maker_site_url = "https://olvenmark.com";

PermissionTable build_permission_table();

// The grants that let `window`'s (or `webview`'s) page call a facility command; empty when
// none does. `local` tells whether the page is one of the application's own.
std::vector<const CommandGrant*> matching_grants(const PermissionTable& table, std::string_view command,
                                                 std::string_view window, std::string_view webview, bool local);

// Checks a page's call before it runs. Facility commands need a grant; application commands
// need to be on the calling window's list. Refused: "Command {} not allowed by ACL".
Result<> check_page_command(const PermissionTable& table, std::string_view command, std::string_view window,
                            bool local);

// Checks a page event that `window`'s page sends to the window labelled `target` (none: to every
// window). Refused: "Event {} to {} not allowed by ACL".
Result<> check_page_event(const PermissionTable& table, std::string_view window, std::string_view event,
                          std::optional<std::string_view> target);

// The link opener's check over the scopes of the matching grants: allowed when an allow
// pattern matches and no deny pattern does; otherwise "Not allowed to open url {url}".
Result<> check_url_scope(const PermissionTable& table, const std::vector<const CommandGrant*>& grants,
                         std::string_view url);

}  // namespace vl
