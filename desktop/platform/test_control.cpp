/*
 * Serves JSON requests, one per line, on a Unix socket so that a test can drive the running shell
 * from outside. One thread accepts connections and each client gets a thread of its own, which
 * splits the byte stream into lines, parses them and posts the work to the main queue, where the
 * shell is called. The client's thread waits on a future for each answer before it takes the next
 * line, so the requests of one connection are answered in order. A static initializer registers
 * the start function, which opens the socket only when the environment names a path.
 */
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "common/diag.h"
#include "common/process.h"
#include "platform/shell.h"
#include "platform/shell_internal.h"

namespace vl {

namespace {

using json = nlohmann::json;

// A segmentation fault after `after_ms` on a thread started with pthread_create, as a library's
// thread would be: none of the project's thread set-up runs on it.
bool fault_on_foreign_thread(int after_ms) {
    pthread_t thread;
    auto body = [](void* delay) -> void* {
        pthread_setname_np(pthread_self(), "foreign");
        std::this_thread::sleep_for(std::chrono::milliseconds(reinterpret_cast<intptr_t>(delay)));
        // Both the pointer and its target are volatile, so the compiler has to perform the write
        // and cannot reason it away.
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
        return nullptr;
    };
    // The delay travels inside the pointer argument itself, so no memory has to outlive this call;
    // a negative one counts as 0. pthread_create returns its error without setting errno, and the
    // caller builds its message from errno, hence the copy.
    if (int error = pthread_create(&thread, nullptr, body, reinterpret_cast<void*>(intptr_t(std::max(after_ms, 0))))) {
        errno = error;
        return false;
    }
    // Nobody joins this thread. With a delay of 0 the fault can come before the client has its
    // answer.
    pthread_detach(thread);
    return true;
}

// An operation without a result arrives here as a null value and is answered as
// {"ok":true,"value":null}.
json answer_of(Result<json> result) {
    if (result) return json{{"ok", true}, {"value", std::move(*result)}};
    return json{{"ok", false}, {"error", result.error()}};
}

class SocketControl final : public TestControl {
public:
    SocketControl(ShellInternals& shell, std::shared_ptr<MainQueue> queue, UniqueFd listener, std::string path)
        : shell_(shell), queue_(std::move(queue)), listener_(std::move(listener)), path_(std::move(path)) {
        // The pipe has to exist before the thread starts, since the loop polls its read end from
        // the first round.
        if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
        thread_ = std::thread([this] { accept_loop(); });
    }

    ~SocketControl() override {
        // One byte makes the loop's poll return and the loop end. The pipe is closed only after
        // the join, because the loop polls it until then.
        if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
        if (thread_.joinable()) thread_.join();
        if (stop_[0] >= 0) ::close(stop_[0]);
        if (stop_[1] >= 0) ::close(stop_[1]);
        ::unlink(path_.c_str());
    }

private:
    void accept_loop() {
        while (true) {
            pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Looked at before accepting, so a stop wins over a client that is waiting at the same
            // moment.
            if (fds[1].revents) return;
            int client = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // Connection threads end with their client; the queue outlives them by shared owner.
            std::thread([this, client, queue = queue_] { serve(UniqueFd(client), queue); }).detach();
        }
    }

    // A read may bring part of a line or several lines at once, so the bytes gather in a buffer
    // and complete lines are cut off its front: after "A\nB" the line A is handled and B waits for
    // its newline. The connection ends when the client closes it or a read or write fails.
    void serve(UniqueFd client, std::shared_ptr<MainQueue> queue) {
        std::string buffer;
        char chunk[4096];
        while (true) {
            ssize_t n = ::read(client.get(), chunk, sizeof chunk);
            if (n <= 0) return;
            buffer.append(chunk, size_t(n));
            for (size_t end; (end = buffer.find('\n')) != std::string::npos;) {
                std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                // Shared, because std::function needs a copyable task and a promise can only be
                // moved.
                auto promise = std::make_shared<std::promise<json>>();
                auto future = promise->get_future();
                // Parsing without exceptions turns bad text into a discarded value, which is no
                // object, so `handle` answers it as an invalid request.
                json request = json::parse(line, nullptr, false);
                queue->post([this, request, promise] {
                    handle(request, [promise](Result<json> r) { promise->set_value(answer_of(std::move(r))); });
                });
                // This blocks the client's own thread, not the main one. The compact dump escapes
                // newlines inside strings, which keeps the reply on one line, and invalid UTF-8 is
                // replaced where it would otherwise throw.
                std::string reply = future.get().dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
                if (!write_all(client.get(), reply)) return;
            }
        }
    }

    // Runs as a task of the main queue. `eval` hands `done` on, so its answer may come after this
    // method has returned; the other operations answer before they return.
    void handle(const json& request, std::function<void(Result<json>)> done) {
        if (!request.is_object() || !request.contains("op") || !request["op"].is_string())
            return done(fail("invalid request"));
        std::string op = request["op"];
        std::string window = request.value("window", "");
        Shell& shell = shell_.shell();
        auto unit = [](Result<> r) -> Result<json> {
            if (!r) return fail(r.error());
            return json(nullptr);
        };
        if (op == "eval") return shell_.eval_in_window(window, request.value("script", ""), std::move(done));
        if (op == "windows") return done(shell_.window_states());
        // The payload is passed on as JSON text; a request without one emits "null".
        if (op == "emit")
            return done(unit(shell.emit(request.value("event", ""),
                                        (request.contains("payload") ? request["payload"] : json(nullptr)).dump())));
        if (op == "show") return done(unit(shell.show_window(window)));
        if (op == "hide") return done(unit(shell.hide_window(window)));
        if (op == "focus") return done(unit(shell.focus_window(window)));
        if (op == "clickThrough") return done(unit(shell.set_ignore_cursor_events(window, request.value("enabled", false))));
        if (op == "quit") {
            shell.exit(request.value("code", 0));
            return done(json(nullptr));
        }
        if (op == "fault") {
            if (!fault_on_foreign_thread(request.value("after_ms", 0))) return done(fail(os_error_text(errno)));
            return done(json(nullptr));
        }
        done(fail(fmt::format("unknown op {}", op)));
    }

    ShellInternals& shell_;
    std::shared_ptr<MainQueue> queue_;
    UniqueFd listener_;
    std::string path_;
    // Read end first, write end second; -1 marks an end that is not open.
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

Result<std::unique_ptr<TestControl>> start_test_control(ShellInternals& shell, std::shared_ptr<MainQueue> queue) {
    const char* named = std::getenv("VELLORAN_TEST_CONTROL");
    if (!named || !*named) return std::unique_ptr<TestControl>();
    std::string path = named;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero needs room too: with the 108 bytes Linux gives sun_path, the longest
    // path is 107 bytes.
    if (path.size() >= sizeof address.sun_path) return fail(fmt::format("socket path too long: {}", path));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(os_error_text(errno));
    ::unlink(path.c_str());
    // bind creates the socket file and fails when the path already exists, which is why a leftover
    // file is unlinked first.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 8) != 0)
        return fail(fmt::format("{}: {}", path, os_error_text(errno)));
    return std::unique_ptr<TestControl>(new SocketControl(shell, std::move(queue), std::move(fd), path));
}

// The comma expression gives the void call a value, so that it can stand in the initializer of a
// constant.
[[maybe_unused]] const bool registered = (register_test_control(start_test_control), true);

}  // namespace

}  // namespace vl
