// Pieces of the shell shared between its implementation files; not for the rest of the program.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace vl {

class Shell;

// Tasks for the main thread, run in the order they were posted. Posting works from any
// thread; after `close` further tasks are dropped.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
public:
    void post(std::function<void()> task);
    void close();

private:
    void drain();

    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool scheduled_ = false;
    bool alive_ = true;
};

// What the test control channel may do inside the shell (main thread only).
class ShellInternals {
public:
    virtual ~ShellInternals() = default;
    // Runs `body` as the body of an async function in the window's page; `done` gets its
    // JSON result (awaited when it is a promise) or the error text.
    virtual void eval_in_window(std::string_view label, const std::string& body,
                                std::function<void(Result<nlohmann::json>)> done) = 0;
    // Per window: visible, x, y, width, height (physical, with frame), ignoreCursorEvents,
    // focused, xid, uri.
    virtual nlohmann::json window_states() = 0;
    virtual Shell& shell() = 0;
};

// A test-only control channel: a Unix socket at `path` taking one JSON request per line and
// answering one JSON line each, {"ok":true,"value":…} or {"ok":false,"error":"…"}. Requests:
//   {"op":"eval","window":L,"script":BODY}   BODY runs as an async function body in the page
//   {"op":"windows"}                         window_states()
//   {"op":"emit","event":E,"payload":P}      a back-end event, as the application emits it
//   {"op":"show"|"hide"|"focus","window":L}
//   {"op":"clickThrough","window":L,"enabled":B}
//   {"op":"quit","code":N}
// Only started when the environment variable VELLORAN_TEST_CONTROL names the socket.
class TestControl {
public:
    virtual ~TestControl() = default;
};

// The channel is no part of the application: test_control.cpp is linked only into the programs
// that tests drive, and registers its start here before main runs. The start answers no channel
// when the environment names none.
using TestControlStart = Result<std::unique_ptr<TestControl>> (*)(ShellInternals& shell, std::shared_ptr<MainQueue> queue);
void register_test_control(TestControlStart start);

}  // namespace vl
