// Usage reports: named events sent in batches to the maker's web service by the "telemetry"
// worker thread, which also uploads a waiting crash report at start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/channel.h"

namespace vl {

using TelemetryClock = std::function<std::chrono::steady_clock::time_point()>;

struct Event {
    std::string e;
    std::optional<double> d;
    std::optional<std::string> s;
    std::optional<uint64_t> t;
    bool operator==(const Event&) const = default;
};

// The direct form (one line of the queue file): members "e", "d", "s", "t", absent ones left out.
std::string event_direct_json(const Event& event);
// The batch form: the same members in key order ("d", "e", "s", "t").
nlohmann::json event_batch_json(const Event& event);
// Reads the direct form back: "e" a string; "d", "s", "t" optional or null; other keys ignored.
std::optional<Event> parse_event_line(std::string_view line);

struct SetAnalytics {
    bool on;
};
struct Shutdown {};
using TelemetryMessage = std::variant<Event, SetAnalytics, Shutdown>;

// The handle the application records events through; one per process.
struct Telemetry {
    mutable Sender<TelemetryMessage> sender;
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<const std::string> run_id;
    TelemetryClock clock;
    // Set by shutdown_telemetry: an upload that is running then is abandoned at once, so the
    // worker can write its queue before the process ends.
    std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);

    // Sends the event `name` without a value; never blocks, a closed channel drops it.
    void track_event(std::string_view name) const;
    // The same with a value in milliseconds ("live_stop").
    void track_value(std::string_view name, double value) const;
    // Tells the worker whether usage reports are on, after every settings save.
    void set_analytics(bool on) const;
};

// An event with the handle's run id and the whole milliseconds since `started`.
Event new_event(const Telemetry& telemetry, std::string_view name, std::optional<double> value = std::nullopt);

// Lengths of the worker's waits, its request time-out and its clock; tests shorten them.
struct TelemetryTiming {
    std::chrono::milliseconds wait{5000};
    std::chrono::milliseconds deliver_after{30000};
    std::chrono::milliseconds request_timeout{10000};
    TelemetryClock clock;
};

// The worker's start parameters.
struct TelemetryParams {
    Receiver<TelemetryMessage> receiver;
    std::filesystem::path folder;  // empty: no file is read or written
    std::string app = "velloran";
    std::string version;
    bool analytics = false;
    std::string run_id;
    std::chrono::steady_clock::time_point started;
    TelemetryTiming timing;
    // The handle's `stopping` flag; uploads before Shutdown end when it turns true.
    std::shared_ptr<std::atomic<bool>> stopping;
};

struct TelemetryState {
    std::string telemetry_url;
    std::string version;
    std::string install_id;
    std::string os = "linux";
    std::vector<Event> pending;
    std::filesystem::path queue_path;
    std::filesystem::path crash_path;
    std::string run_id;
    std::chrono::steady_clock::time_point started;
    long request_timeout_ms = 10000;
    std::string app = "velloran";
    bool analytics = false;
    TelemetryClock clock;
    const std::atomic<bool>* cancel = nullptr;  // ends a running upload when it turns true
};

inline constexpr size_t max_pending_events = 500;

// Starts the "telemetry" thread (never joined) and returns the handle.
Telemetry start_telemetry(const std::filesystem::path& folder, std::string app, std::string version, bool analytics,
                          TelemetryTiming timing = {});

// Abandons a running upload, sends Shutdown and pauses 400 ms.
void shutdown_telemetry(const Telemetry& telemetry);

// The worker's body: runs until Shutdown or until every sender is gone.
void telemetry_worker(TelemetryParams params);

// An event made inside the worker: no value, its run id and time.
Event worker_event(const TelemetryState& state, std::string_view name);

// The upload body {"app","events","installId","os","version"}.
std::string batch_body(const TelemetryState& state);

// Uploads `pending` when there is any and usage reports are on: emptied on 2xx; otherwise kept,
// at most the newest 500.
void send_batch(TelemetryState& state);

// The install id from "telemetry-id", or a new one written there.
std::string load_install_id(const std::filesystem::path& folder);

// Lower-case hexadecimal of `count` bytes of the system's random source; panics when it fails.
std::string random_hex(size_t count);

}  // namespace vl
