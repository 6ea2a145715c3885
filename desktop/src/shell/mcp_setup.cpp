/*
 * Adds, removes and reports one server entry in Claude Desktop's JSON configuration, a file that
 * belongs to another application. Reads go through load_config, which keeps a missing file apart
 * from an unusable one: adding starts a new configuration for the first and refuses the second,
 * while reporting and removing treat both as having no entry. A change parses the whole file,
 * edits one entry under mcpServers and writes everything back. The overloads without parameters
 * find the paths and pass them on.
 */
#include "shell/mcp_setup.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/json_strict.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/text.h"

namespace vl {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* config_file_name = "claude_desktop_config.json";

// What is at the configuration path: nothing, a file that cannot be used (with the reason), or
// the parsed value.
struct NoConfigFile {};
struct FaultyConfig {
    std::string reason;
};
using StoredConfig = std::variant<NoConfigFile, FaultyConfig, Json>;

StoredConfig load_config(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // Only ENOENT means there is no file. Any other failure, such as EACCES, must count as
        // faulty, or adding would write a new configuration over one that exists but cannot be
        // read.
        if (errno == ENOENT) return NoConfigFile{};
        return FaultyConfig{fmt::format("{} could not be read: {}", config_file_name, os_error_text(errno))};
    }
    auto text = read_to_end(fd.get());
    if (!text) return FaultyConfig{fmt::format("{} could not be read: {}", config_file_name, text.error())};
    // dump() throws on strings that are not UTF-8, so such bytes must be stopped before the value
    // is written back.
    if (!is_valid_utf8(*text)) return FaultyConfig{fmt::format("{} is not UTF-8 text", config_file_name)};
    auto parsed = json::parse_text(*text);
    if (!parsed) return FaultyConfig{fmt::format("{} is not valid JSON ({})", config_file_name, parsed.error())};
    return std::move(*parsed);
}

// Server paths are bytes on Linux; the configuration holds them as text.
std::string path_text(const fs::path& path) { return utf8_lossy(path.string()); }

Json server_entry(const fs::path& server_exe) { return Json{{"command", path_text(server_exe)}}; }

// Looks for the key alone: an entry whose command names another path still counts.
// mcp_remove_claude relies on the object checks here, since erasing by key throws on other types.
bool has_server_entry(const Json& config) {
    if (!config.is_object()) return false;
    auto servers = config.find("mcpServers");
    return servers != config.end() && servers->is_object() && servers->contains(mcp_server_entry);
}

}  // namespace

std::optional<fs::path> mcp_server_exe(const fs::path& exe_dir) {
    fs::path exe = exe_dir / mcp_server_program;
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(exe, ec)) || ec) return std::nullopt;
    return exe;
}

std::optional<fs::path> mcp_server_exe() {
    auto dir = executable_dir();
    if (!dir) return std::nullopt;
    return mcp_server_exe(*dir);
}

std::optional<fs::path> claude_config_path() {
    auto base = roaming_base_dir();
    if (!base) return std::nullopt;
    return *base / "Claude" / config_file_name;
}

// Folds missing and faulty into one empty answer, so a caller that goes on to create the file
// needs load_config instead.
std::optional<Json> read_claude_config(const fs::path& config_path) {
    StoredConfig stored = load_config(config_path);
    if (auto* value = std::get_if<Json>(&stored)) return std::move(*value);
    return std::nullopt;
}

// Json keeps object keys sorted, so a rewritten file comes back in key order with two-space
// indents, whatever its layout was.
std::string mcp_pretty_json(const Json& value) { return value.dump(2); }

nlohmann::ordered_json to_json(const McpInfo& info) {
    nlohmann::ordered_json out;
    out["exe"] = info.exe ? nlohmann::ordered_json(*info.exe) : nlohmann::ordered_json(nullptr);
    out["claudeInstalled"] = info.claude_installed;
    out["claudeConfigured"] = info.claude_configured;
    out["snippet"] = info.snippet ? nlohmann::ordered_json(*info.snippet) : nlohmann::ordered_json(nullptr);
    return out;
}

McpInfo mcp_info(const std::optional<fs::path>& server_exe, const std::optional<fs::path>& config_path) {
    McpInfo info;
    if (server_exe) {
        info.exe = path_text(*server_exe);
        info.snippet = mcp_pretty_json(Json{{"mcpServers", {{mcp_server_entry, server_entry(*server_exe)}}}});
    }
    if (config_path) {
        std::error_code ec;
        // The folder alone decides, so Claude Desktop without a configuration file yet shows as
        // installed but not configured.
        info.claude_installed = fs::is_directory(config_path->parent_path(), ec);
        auto config = read_claude_config(*config_path);
        info.claude_configured = config && has_server_entry(*config);
    }
    return info;
}

Result<> mcp_add_claude(const std::optional<fs::path>& server_exe, const std::optional<fs::path>& config_path) {
    if (!server_exe)
        return fail(fmt::format("{} was not found next to the app. Reinstalling fixes this.", mcp_server_program));
    if (!config_path) return fail("cannot locate Claude Desktop's config folder");
    std::error_code ec;
    if (!fs::is_directory(config_path->parent_path(), ec))
        return fail(fmt::format("Claude Desktop does not seem to be installed (no folder {}). Install it "
                                "from {}, or use the config snippet with another MCP client.",
                                path_text(config_path->parent_path()), claude_download_url));

    StoredConfig stored = load_config(*config_path);
    if (auto* faulty = std::get_if<FaultyConfig>(&stored)) return fail(faulty->reason + "; not touching it");
    Json config = std::holds_alternative<NoConfigFile>(stored) ? Json::object() : std::get<Json>(std::move(stored));
    if (!config.is_object()) return fail(fmt::format("{} is not a JSON object; not touching it", config_file_name));

    // Added only when the key is absent: a present value of another type, null included, is
    // refused below and not replaced.
    if (!config.contains("mcpServers")) config["mcpServers"] = Json::object();
    Json& servers = config["mcpServers"];
    if (!servers.is_object())
        return fail(fmt::format("the mcpServers entry in {} is not an object", config_file_name));
    // Replaces the whole entry, so adding twice leaves one entry with the current path; other
    // servers and settings stay as they were read.
    servers[mcp_server_entry] = server_entry(*server_exe);

    return write_file_atomically(*config_path, mcp_pretty_json(config));
}

Result<> mcp_remove_claude(const std::optional<fs::path>& config_path) {
    if (!config_path) return fail("cannot locate Claude Desktop's config folder");
    auto config = read_claude_config(*config_path);
    // Nothing to remove is success, and the file is not rewritten.
    if (!config || !has_server_entry(*config)) return {};
    (*config)["mcpServers"].erase(mcp_server_entry);
    // An mcpServers object left empty stays in the file.
    return write_file_atomically(*config_path, mcp_pretty_json(*config));
}

McpInfo mcp_info() { return mcp_info(mcp_server_exe(), claude_config_path()); }
Result<> mcp_add_claude() { return mcp_add_claude(mcp_server_exe(), claude_config_path()); }
Result<> mcp_remove_claude() { return mcp_remove_claude(claude_config_path()); }

}  // namespace vl
