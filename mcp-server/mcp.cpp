#include "mcp-server/mcp.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>

#include "common/json_strict.h"
#include "common/process.h"
#include "common/text.h"

namespace vl::mcp {
namespace {

using nlohmann::json;

int reply_fd = 1;

void write_reply(std::string line) {
    line += '\n';
    // One write per reply; nothing is buffered, so there is nothing to flush. A closed or broken
    // stream is ignored: the loop keeps reading until its input ends.
    (void)write_all(reply_fd, line);
}

json initialize_result(const McpServer& server, const json& params) {
    std::string version(default_protocol_version);
    if (params.is_object()) {
        auto it = params.find("protocolVersion");
        if (it != params.end() && it->is_string()) {
            const auto& asked = it->get_ref<const std::string&>();
            if (std::ranges::find(supported_protocol_versions, asked) != std::end(supported_protocol_versions))
                version = asked;
        }
    }
    return json{
        {"capabilities", {{"tools", {{"listChanged", false}}}}},
        {"instructions", server.instructions},
        {"protocolVersion", version},
        {"serverInfo", {{"name", server.name}, {"version", server.version}}},
    };
}

json tools_list_result(const McpServer& server) {
    json tools = json::array();
    for (const auto& tool : server.tools)
        tools.push_back({{"description", tool.description}, {"inputSchema", tool.input_schema}, {"name", tool.name}});
    return json{{"tools", std::move(tools)}};
}

// A tool that throws fails only its own call; the loop goes on with the next request.
ToolReply call_tool(McpServer& server, const std::string& name, json arguments) {
    try {
        return server.handler(name, std::move(arguments));
    } catch (const std::bad_alloc&) {
        return ToolReply{true, "not enough memory to finish the call"};
    } catch (const std::exception& e) {
        return ToolReply{true, std::string("the call failed: ") + e.what()};
    } catch (...) {
        return ToolReply{true, "the call failed"};
    }
}

std::string tools_call(McpServer& server, const json& id, const json& params) {
    std::string name;
    if (params.is_object()) {
        auto it = params.find("name");
        if (it != params.end() && it->is_string()) name = it->get<std::string>();
    }
    auto tool = std::ranges::find_if(server.tools, [&](const ToolSpec& spec) { return spec.name == name; });
    if (tool == server.tools.end()) return rpc_error_line(id, -32602, "unknown tool: " + name);
    json arguments = json::object();
    if (params.is_object()) {
        auto it = params.find("arguments");
        if (it != params.end()) arguments = *it;
    }
    ToolReply reply = call_tool(server, tool->name, std::move(arguments));
    json result = {
        {"content", json::array({json{{"text", std::move(reply.text)}, {"type", "text"}}})},
        {"isError", reply.is_error},
    };
    return rpc_result_line(id, result);
}

}  // namespace

std::string rpc_result_line(const json& id, const json& result) {
    return vl::json::write(json{{"id", id}, {"jsonrpc", "2.0"}, {"result", result}});
}

std::string rpc_error_line(const json& id, int64_t code, std::string_view message) {
    return vl::json::write(json{{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}});
}

std::optional<std::string> handle_line(McpServer& server, std::string_view line) {
    if (is_valid_utf8(line) && trim_white_space(line).empty()) return std::nullopt;
    // A line of invalid UTF-8 fails inside the reader like any other malformed line. The line
    // is checked first without keeping what it holds: a value that is not a request is dropped
    // without ever being built in memory, however many members it has.
    vl::json::ReadOptions check_only;
    check_only.keep_members = false;
    auto checked = vl::json::parse(line, check_only);
    if (!checked) return rpc_error_line(nullptr, -32700, "parse error: " + checked.error().text());
    if (!checked->is_object()) return std::nullopt;
    auto parsed = vl::json::parse(line);
    if (!parsed) return rpc_error_line(nullptr, -32700, "parse error: " + parsed.error().text());
    json& request = *parsed;

    std::string method;
    if (auto it = request.find("method"); it != request.end() && it->is_string()) method = it->get<std::string>();
    auto id_it = request.find("id");
    if (id_it == request.end() || id_it->is_null()) return std::nullopt;
    json id = *id_it;
    json params = nullptr;
    if (auto it = request.find("params"); it != request.end()) params = *it;

    if (method == "initialize") return rpc_result_line(id, initialize_result(server, params));
    if (method == "tools/list") return rpc_result_line(id, tools_list_result(server));
    if (method == "tools/call") return tools_call(server, id, params);
    if (method == "prompts/list") return rpc_result_line(id, json{{"prompts", json::array()}});
    if (method == "resources/list") return rpc_result_line(id, json{{"resources", json::array()}});
    if (method == "ping") return rpc_result_line(id, json::object());
    return rpc_error_line(id, -32601, "method not found: " + method);
}

void send_rpc_result(json id, json result) { write_reply(rpc_result_line(id, result)); }

void send_rpc_error(json id, int64_t code, std::string_view message) {
    write_reply(rpc_error_line(id, code, message));
}

void serve(McpServer& server, int in_fd, int out_fd, size_t max_line) {
    reply_fd = out_fd;
    std::string pending;  // bytes read but not yet served, from `start` on
    size_t start = 0;
    size_t scanned = 0;     // bytes from `start` on that hold no line feed
    bool skipping = false;  // inside a line that was too long, up to its line feed
    char buffer[65536];
    bool input_open = true;
    for (;;) {
        size_t newline = pending.find('\n', start + scanned);
        if (newline == std::string::npos) {
            scanned = pending.size() - start;
            if (skipping || scanned > max_line) {
                // Too long to be a request: answered once, then dropped up to its line feed.
                if (!skipping)
                    write_reply(rpc_error_line(nullptr, -32700,
                                               "parse error: request line longer than " + std::to_string(max_line) +
                                                   " bytes"));
                skipping = true;
                pending.clear();
                start = scanned = 0;
            }
        }
        if (newline == std::string::npos && input_open) {
            ssize_t n = ::read(in_fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                pending.erase(0, start);
                start = 0;
                pending.append(buffer, static_cast<size_t>(n));
                continue;
            }
            input_open = false;  // end of input, a broken pipe, a missing descriptor, any read error
        }
        if (newline == std::string::npos && start == pending.size()) break;
        // A last line without a line feed is served like any other.
        size_t end = newline == std::string::npos ? pending.size() : newline;
        std::string_view line(pending.data() + start, end - start);
        start = newline == std::string::npos ? pending.size() : newline + 1;
        scanned = 0;
        if (skipping) {
            skipping = false;
            continue;
        }
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto reply = handle_line(server, line)) write_reply(std::move(*reply));
    }
}

void serve_stdio(McpServer server) {
    ignore_sigpipe();
    std::fflush(stdout);
    int out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (out >= 0) ::dup2(2, 1);
    serve(server, 0, out);
    if (out >= 0) ::close(out);
}

}  // namespace vl::mcp
