// The desktop shell: the three windows with their web pages, the command bridge from the pages
// to the back end, events to the pages and to back-end listeners, window operations, dialogs
// and the link opener. The implementation (GTK + WebKitGTK) stays behind this header.
//
// Threads: `run` runs the event loop on the calling (main) thread. Events, window operations,
// command replies and `post` may be used from any thread; window work is handed to the event
// loop in the order it was asked for. Back-end listeners run on the emitting thread.
//
// Page side: a page posts messages to `window.webkit.messageHandlers.velloran`; the promise
// resolves with the JSON answer or rejects with the error text. Messages:
//   {kind:"invoke", cmd, args}                 an application command, or "plugin:<facility>|<cmd>"
//   {kind:"emit", event, payload[, target]}    a page event to all windows, or to the window
//                                              labelled `target`; only the routes the permission
//                                              table lists, and never to back-end listeners
//   {kind:"dialog", dialog:"open"|"save"|"message", options[, message]}
//   {kind:"open", url}                         the link opener (the maker's web site only)
//   {kind:"window", op, args}                  an operation on the page's own window, op in
//                                              camelCase ("primaryMonitor", "outerSize",
//                                              "setPosition" {x, y}, "startDragging", …)
//   {kind:"clipboard", text}                   writes the system clipboard (main page only)
//   {kind:"policy", directive, blocked, source, line}   something the security policy blocked;
//                                              logged as "[webview] content security policy
//                                              violation in {window}: …"
// Each is checked against the permission table for the calling window. Events reach a page as
// a call of `window.__velloranEvent(name, payload)`; a window's own "window:moved" {x, y}
// (physical pixels) goes to that window only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "config/app_context.h"
#include "platform/event_target.h"

namespace vl {

struct CommandCall {
    std::string window;   // label of the calling window
    std::string command;  // application command name
    nlohmann::json args;  // the argument record (an object, or null)
};

namespace detail {
struct ReplyState;
}

// The answer to one page command. Copies share one answer; the first answer wins and later ones
// are ignored. Usable from any thread. When the last copy goes without an answer, the page gets
// the error "command {name} ended without an answer".
class CommandReply {
public:
    explicit CommandReply(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}
    void ok(nlohmann::json value) const;
    void error(std::string message) const;
    // The value reaches the page with its keys in the value's own order.
    void answer(Result<nlohmann::ordered_json> result) const;

private:
    std::shared_ptr<detail::ReplyState> state_;
};

// Runs an application command. It may answer at once or later from another thread. Names it
// does not know are answered with "Command {} not found".
using CommandDispatcher = std::function<void(CommandCall call, CommandReply reply)>;

struct MonitorInfo {
    std::string name;
    int x = 0, y = 0;           // physical pixels
    int width = 0, height = 0;  // physical pixels
    double scale_factor = 1;
};

struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct FileDialogOptions {
    std::string title;                       // what the dialog is for; empty: "Open File", "Save File"
    bool multiple = false;                   // open only
    bool directory = false;                  // open only
    // An absolute folder or file, or (save) a bare file name. A save starts in the user's
    // documents folder (XDG), or the home folder, unless the path names another.
    std::optional<std::string> default_path;
    std::vector<DialogFilter> filters;
};

enum class MessageKind { info, warning, error };

struct MessageDialogOptions {
    std::string message;
    std::string title;
    MessageKind kind = MessageKind::info;
    bool ok_cancel = false;
    std::string ok_label;      // empty: the platform's own
    std::string cancel_label;  // empty: the platform's own
};

struct ShellOptions {
    // With single instance on, a second launch does not start another application: it hands
    // over to the first, whose `on_second_instance` runs (on its main thread).
    bool single_instance = true;
    std::function<void()> on_second_instance;
    // Runs once on the main thread after the windows exist (all hidden), before events flow.
    std::function<void()> on_ready;
    // A window's close button. The window is never destroyed (every window lives as long as
    // the process): the handler decides what happens; without one the window is hidden.
    std::function<void(std::string_view label)> on_close_requested;
    CommandDispatcher dispatcher;
};

using ListenerId = uint64_t;

class Shell : public EventTarget {
public:
    // Creates the shell for `context`; windows are made when `run` starts.
    static std::unique_ptr<Shell> create(std::shared_ptr<const AppContext> context, ShellOptions options);
    ~Shell() override = default;

    // Runs the event loop until `exit`; returns the exit code (0 for a second instance that
    // handed over to the first).
    virtual int run(int argc, char** argv) = 0;
    // Ends the event loop with `code`. Any thread.
    virtual void exit(int code) = 0;
    // Runs `task` on the main thread, after everything posted before it.
    virtual void post(std::function<void()> task) = 0;
    // Gives up the claim of being the one running instance, so that a program started next
    // becomes it instead of handing over to this one. Main thread; before a restart.
    virtual void release_instance() {}

    virtual const AppContext& context() const = 0;

    // Events. `emit` sends to every window and then to the back-end listeners; `emit_to`
    // sends to the pages of one window. The payload is JSON text.
    Result<> emit(std::string_view event, std::string payload_json) override = 0;
    virtual Result<> emit_to(std::string_view window, std::string_view event, std::string payload_json) = 0;
    virtual ListenerId listen(std::string event, std::function<void(const std::string& payload_json)> listener) = 0;
    virtual void unlisten(ListenerId id) = 0;

    // Window operations by label. On the main thread they act at once and report failures;
    // from other threads they are queued to the event loop and report only a missing window.
    virtual bool has_window(std::string_view label) const = 0;
    virtual Result<> show_window(std::string_view label) = 0;
    virtual Result<> hide_window(std::string_view label) = 0;
    virtual Result<> focus_window(std::string_view label) = 0;  // shows, raises and focuses
    virtual Result<> minimize_window(std::string_view label) = 0;  // shows it minimised
    virtual Result<> set_ignore_cursor_events(std::string_view label, bool ignore) = 0;
    virtual Result<bool> is_window_visible(std::string_view label) const = 0;  // main thread
    virtual Result<MonitorInfo> primary_monitor() const = 0;                   // main thread

    // Dialogs (main thread). The callback runs on the main thread with the answer: the chosen
    // paths (empty when cancelled), or whether OK was pressed.
    virtual void open_dialog(const FileDialogOptions& options,
                             std::function<void(std::vector<std::string> paths)> done) = 0;
    virtual void save_dialog(const FileDialogOptions& options,
                             std::function<void(std::optional<std::string> path)> done) = 0;
    virtual void message_dialog(const MessageDialogOptions& options, std::function<void(bool ok)> done) = 0;

    // Opens a web address in the system browser for the back end, whatever its host (the
    // caller checks it); the pages' link opener keeps its own scope. No shell is involved.
    virtual Result<> open_url(std::string_view url) = 0;
};

}  // namespace vl
