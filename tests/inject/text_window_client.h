// The text-window fixture (text_window.cpp) run as a program of its own, with what its entry
// holds as it changes and whether it has had the focus, read from what it prints; the rest it
// prints (keys, pastes, focus changes) is kept in order for a failing test to show.
#pragma once

#include <unistd.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "tests/fixtures/process/checked_child.h"

namespace vl::test {

class TextWindowProcess {
public:
    // `environment` replaces the test's own (to run it on another display).
    explicit TextWindowProcess(const std::string& program, const std::vector<std::string>& args = {},
                               std::optional<std::vector<std::string>> environment = std::nullopt) {
        vl::SpawnOptions options;
        options.stdout_mode = vl::StdioMode::pipe;
        options.environment = std::move(environment);
        auto child = vl::fixture::CheckedChild::spawn(program, args, options);
        if (!child) throw std::runtime_error(child.error());
        child_ = std::move(*child);
        reader_ = std::thread([this] {
            std::string pending;
            char buffer[4096];
            for (ssize_t n; (n = ::read(child_.stdout_fd().get(), buffer, sizeof buffer)) > 0;) {
                pending.append(buffer, size_t(n));
                for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
                    std::string line = pending.substr(0, nl);
                    std::lock_guard lock(mutex_);
                    if (line == "focused") focused_ = true;
                    else if (line.starts_with("text:")) text_ = line.substr(5);
                    if (line != "focused") events_ += line + "\n";
                }
            }
        });
    }
    ~TextWindowProcess() {
        child_.kill();
        (void)child_.wait();
        reader_.join();
    }

    pid_t pid() const { return child_.pid(); }
    bool focused() {
        std::lock_guard lock(mutex_);
        return focused_;
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    // Everything the window reported after its first focus, a line each.
    std::string events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    vl::fixture::CheckedChild child_;
    std::thread reader_;
    std::mutex mutex_;
    bool focused_ = false;
    std::string text_;
    std::string events_;
};

}  // namespace vl::test
