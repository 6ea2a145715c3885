// The page commands: one table of names, how each takes its arguments and where it runs.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command_args.h"
#include "result.h"

namespace vl {

struct App;
struct AppState;

enum class CommandKind {
    main,  // runs to completion on the calling (main) thread
    task,  // runs on a thread of its own; the answer comes when it ends
};

using CommandBody = Result<nlohmann::json> (*)(App& app, const CommandArgs& args);

struct CommandSpec {
    std::string_view name;
    CommandKind kind;
    bool needs_state;  // refused with "state not managed …" before set-up registered AppState
    CommandBody body;
};

std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

using CommandAnswer = std::function<void(Result<nlohmann::json>)>;

// Runs one page command and answers it exactly once. False (and no answer) when the name is not
// in the table; the caller then answers "Command {} not found".
bool dispatch_command(App& app, std::string_view name, const nlohmann::json& args, CommandAnswer answer);

}  // namespace vl
