// A shell without windows for back-end tests: records events and window operations.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "config/assets.h"
#include "platform/shell.h"

namespace vl::testing {

// Implements Shell entirely in memory, so back-end code can run and its effects can be read back
// afterwards. Events go through emit, which stores them and then calls the matching listeners on
// the caller's thread; window calls go through op, which checks the label and adds a line of text.
// One mutex guards events, operations and listeners, and the read methods return copies. The
// public fields windows and fail_show steer which calls fail and are not covered by that mutex, so
// set them before other threads use the shell.
class FakeShell final : public Shell {
public:
    // Relies on build_app_context accepting an empty asset set; an error here is not handled, so
    // no test could construct the shell.
    FakeShell() : context_(build_app_context(AssetSet{}).value()) {}

    struct Event {
        std::string name;
        std::string payload;
    };

    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> event_names() {
        std::vector<std::string> names;
        for (auto& e : events()) names.push_back(e.name);
        return names;
    }
    std::vector<std::string> operations() {
        std::lock_guard lock(mutex_);
        return operations_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
        operations_.clear();
    }
    std::set<std::string> windows = {"main", "overlay", "indicator"};
    bool fail_show = false;

    int run(int, char**) override { return 0; }
    void exit(int code) override { record("exit " + std::to_string(code)); }
    // The task has finished when post returns, so a caller must not hold a lock that the task also
    // takes.
    void post(std::function<void()> task) override { task(); }
    const AppContext& context() const override { return context_; }

    Result<> emit(std::string_view event, std::string payload_json) override {
        // Listeners are copied under the lock and called after its release. The mutex is not
        // recursive, so a listener that calls emit, listen or events would otherwise deadlock.
        std::vector<std::function<void(const std::string&)>> targets;
        {
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(event), payload_json});
            for (auto& [id, l] : listeners_)
                if (l.first == event) targets.push_back(l.second);
        }
        for (auto& t : targets) t(payload_json);
        return {};
    }
    // Drops the window label: the event is recorded and delivered exactly as a broadcast.
    Result<> emit_to(std::string_view, std::string_view event, std::string payload_json) override {
        return emit(event, std::move(payload_json));
    }
    ListenerId listen(std::string event, std::function<void(const std::string&)> listener) override {
        std::lock_guard lock(mutex_);
        listeners_.push_back({++next_id_, {std::move(event), std::move(listener)}});
        return next_id_;
    }
    // The listener stays registered and is still called, so whatever it captures must live until
    // the last emit.
    void unlisten(ListenerId) override {}

    bool has_window(std::string_view label) const override { return windows.count(std::string(label)) > 0; }
    Result<> show_window(std::string_view label) override {
        // Checked before the label, and nothing is recorded for the refused call.
        if (fail_show) return fail("cannot show " + std::string(label));
        return op("show " + std::string(label), label);
    }
    Result<> hide_window(std::string_view label) override { return op("hide " + std::string(label), label); }
    Result<> focus_window(std::string_view label) override { return op("focus " + std::string(label), label); }
    Result<> minimize_window(std::string_view label) override { return op("minimize " + std::string(label), label); }
    Result<> set_ignore_cursor_events(std::string_view label, bool ignore) override {
        return op(std::string(ignore ? "ignore " : "catch ") + std::string(label), label);
    }
    // Answers false even after show_window; look at operations() to see what was shown.
    Result<bool> is_window_visible(std::string_view) const override { return false; }
    Result<MonitorInfo> primary_monitor() const override { return MonitorInfo{}; }
    // Answers before returning, with an empty list as if nothing had been picked.
    void open_dialog(const FileDialogOptions&, std::function<void(std::vector<std::string>)> done) override { done({}); }
    void save_dialog(const FileDialogOptions&, std::function<void(std::optional<std::string>)> done) override {
        done(std::nullopt);
    }
    void message_dialog(const MessageDialogOptions&, std::function<void(bool)> done) override { done(false); }
    Result<> open_url(std::string_view) override { return {}; }

private:
    void record(std::string what) {
        std::lock_guard lock(mutex_);
        operations_.push_back(std::move(what));
    }
    Result<> op(std::string what, std::string_view label) {
        // A refused operation leaves no record, so each recorded window line names a label that
        // was present.
        if (!has_window(label)) return fail("window " + std::string(label) + " not found");
        record(std::move(what));
        return {};
    }

    AppContext context_;
    std::mutex mutex_;
    std::vector<Event> events_;
    std::vector<std::string> operations_;
    std::vector<std::pair<ListenerId, std::pair<std::string, std::function<void(const std::string&)>>>> listeners_;
    ListenerId next_id_ = 0;
};

}  // namespace vl::testing
