// The page commands: one table of names, how each takes its arguments and where it runs.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "core/command_args.h"

namespace vl {

struct App;
struct AppState;

enum class CommandKind {
    main,  // runs to completion on the calling (main) thread
    task,  // runs on a thread of its own; the answer comes when it ends
};

// A command's answer: its JSON value, with object keys in the order the body wrote them (records
// go to the page in their declared key order), or the text the page shows.
using CommandResult = Result<nlohmann::ordered_json>;

// A command body. Bodies answer a CommandResult; a body that answers generic JSON is taken as
// well, its keys then reaching the page in byte order.
class CommandBody {
public:
    using Ordered = CommandResult (*)(App& app, const CommandArgs& args);
    using Generic = Result<nlohmann::json> (*)(App& app, const CommandArgs& args);
    constexpr CommandBody(Ordered body) : ordered_(body) {}
    constexpr CommandBody(Generic body) : generic_(body) {}
    CommandResult operator()(App& app, const CommandArgs& args) const;

private:
    Ordered ordered_ = nullptr;
    Generic generic_ = nullptr;
};

struct CommandSpec {
    std::string_view name;
    CommandKind kind;
    bool needs_state;  // refused with "state not managed …" before set-up registered AppState
    CommandBody body;
};

std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

using CommandAnswer = std::function<void(CommandResult)>;

// Runs one page command and answers it exactly once. False (and no answer) when the name is not
// in the table; the caller then answers "Command {} not found".
bool dispatch_command(App& app, std::string_view name, const nlohmann::json& args, CommandAnswer answer);

}  // namespace vl
