// Registering the MCP server `velloran-mcp` with Claude Desktop: presence checks, the ready-made
// snippet for other MCP clients, and adding or removing the server's entry under "mcpServers" in
// "claude_desktop_config.json".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace vl {

// The server's program name, and the name of its entry under "mcpServers".
inline constexpr const char* mcp_server_program = "velloran-mcp";
inline constexpr const char* mcp_server_entry = "velloran";
// Claude Desktop's download page, named when it does not seem to be installed.
inline constexpr const char* claude_download_url = "https://claude.ai/download";

// `velloran-mcp` in `exe_dir`, when it is a regular file there.
std::optional<std::filesystem::path> mcp_server_exe(const std::filesystem::path& exe_dir);
// The same beside the running executable; none when that cannot be found.
std::optional<std::filesystem::path> mcp_server_exe();

// "<roaming configuration folder>/Claude/claude_desktop_config.json" (XDG_CONFIG_HOME, else
// ~/.config); none without either.
std::optional<std::filesystem::path> claude_config_path();

// The file parsed as JSON; none when it is missing, unreadable, not UTF-8 or not JSON.
std::optional<nlohmann::json> read_claude_config(const std::filesystem::path& config_path);

// Two spaces per level, one key or element per line, keys in byte order, {} and [] for empty
// containers, no line feed at the end.
std::string mcp_pretty_json(const nlohmann::json& value);

struct McpInfo {
    std::optional<std::string> exe;
    bool claude_installed = false;
    bool claude_configured = false;
    std::optional<std::string> snippet;
};
// {"exe","claudeInstalled","claudeConfigured","snippet"} in that order.
nlohmann::ordered_json to_json(const McpInfo& info);

// The three commands, given where the server program and the client's file are (none when
// absent). The forms without arguments look them up.
McpInfo mcp_info(const std::optional<std::filesystem::path>& server_exe,
                 const std::optional<std::filesystem::path>& config_path);
Result<> mcp_add_claude(const std::optional<std::filesystem::path>& server_exe,
                        const std::optional<std::filesystem::path>& config_path);
Result<> mcp_remove_claude(const std::optional<std::filesystem::path>& config_path);

McpInfo mcp_info();
Result<> mcp_add_claude();
Result<> mcp_remove_claude();

}  // namespace vl
