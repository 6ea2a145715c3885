// The MCP server loop: newline-delimited JSON-RPC 2.0 over standard input and output.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vl::mcp {

struct ToolSpec {
    std::string name;
    std::string description;
    nlohmann::json input_schema;
};

// The outcome of one tool call; failures too are sent as a successful JSON-RPC result.
struct ToolReply {
    bool is_error = false;
    std::string text;
};

// Called with the tool name (always one that is declared) and the arguments; keeps its own state
// between calls and writes nothing to standard output.
using ToolHandler = std::move_only_function<ToolReply(const std::string& name, nlohmann::json arguments)>;

struct McpServer {
    std::vector<ToolSpec> tools;
    std::string name;
    std::string version;
    std::string instructions;
    ToolHandler handler;
};

// Protocol versions this server speaks; "initialize" answers the client's when it is one of them.
inline constexpr std::string_view supported_protocol_versions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                    "2024-11-05"};
inline constexpr std::string_view default_protocol_version = "2025-06-18";

// The reply lines, compact and without the trailing line feed.
std::string rpc_result_line(const nlohmann::json& id, const nlohmann::json& result);
std::string rpc_error_line(const nlohmann::json& id, int64_t code, std::string_view message);

// Serves one input line (line feed and carriage return already cut); the reply line, or nothing
// for blank lines, notifications and values that are not objects.
std::optional<std::string> handle_line(McpServer& server, std::string_view line);

// Writes one reply line plus a line feed in a single write to the reply stream; failures are ignored.
void send_rpc_result(nlohmann::json id, nlohmann::json result);
void send_rpc_error(nlohmann::json id, int64_t code, std::string_view message);

// The longest request line served; a longer one gets a parse error and is skipped.
inline constexpr size_t max_request_line = 64 * 1024 * 1024;

// Serves lines from `in_fd` until it ends, replying on `out_fd`.
void serve(McpServer& server, int in_fd, int out_fd, size_t max_line = max_request_line);

// Serves standard input until it ends. Replies go to a private duplicate of standard output while
// descriptor 1 is pointed at standard error, so nothing a library prints reaches the client.
void serve_stdio(McpServer server);

}  // namespace vl::mcp
