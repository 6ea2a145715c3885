/*
 * Gathers usage events from the program's threads through a channel and uploads them in JSON
 * batches from one detached worker. The worker alone owns the pending list and the analytics
 * state, so neither needs a lock; callers only send messages. At start it takes over events saved
 * by the previous run and uploads a waiting crash report, then loops between receiving and
 * sending. At the end it saves what is pending before a last upload, so unsent events can go out
 * on the next run. Shutdown sets a shared flag as well, which cuts short a batch upload in
 * progress.
 */
#include "telemetry/telemetry.h"

#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/json_strict.h"
#include "common/panic.h"
#include "common/text.h"
#include "common/thread.h"
#include "telemetry/crash_report.h"
#include "telemetry/service_http.h"
#include "telemetry/update_check.h"

namespace vl {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// An injected clock takes precedence; an empty one means the steady clock.
Clock::time_point now_of(const TelemetryClock& clock) { return clock ? clock() : Clock::now(); }

uint64_t whole_ms_since(Clock::time_point started, Clock::time_point now) {
    // A start later than now gives 0; cast to unsigned, the negative difference would become a
    // huge number.
    if (now < started) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
}

double ms_since(Clock::time_point started, Clock::time_point now) {
    if (now < started) return 0.0;
    return std::chrono::duration<double, std::milli>(now - started).count();
}

std::optional<std::string> read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = s.str();
    // Text that is not valid UTF-8 is treated like a missing file, so callers have one failure to
    // handle.
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

void remove_quietly(const fs::path& path) {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove(path, ec);
}

// True for an empty string as well, so the caller has to check the length itself.
bool is_hex(std::string_view s) {
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

// Builds one queue-file line, with members in the fixed order e, d, s, t and absent ones left out,
// for example {"e":"app_close","t":20}. parse_event_line reads the same members back.
std::string event_direct_json(const Event& event) {
    std::string out = "{\"e\":";
    json::write_string(out, event.e);
    if (event.d) out += ",\"d\":" + json::format_double(*event.d);
    if (event.s) {
        out += ",\"s\":";
        json::write_string(out, *event.s);
    }
    if (event.t) out += ",\"t\":" + std::to_string(*event.t);
    out += '}';
    return out;
}

nlohmann::json event_batch_json(const Event& event) {
    nlohmann::json j = nlohmann::json::object();
    j["e"] = event.e;
    // JSON has no form for infinity or NaN, so such a value is sent as null.
    if (event.d) j["d"] = std::isfinite(*event.d) ? nlohmann::json(*event.d) : nlohmann::json();
    if (event.s) j["s"] = *event.s;
    if (event.t) j["t"] = *event.t;
    return j;
}

// Only "e" is required. A null optional member counts as absent, but one of the wrong type rejects
// the whole event; unknown members are ignored.
std::optional<Event> parse_event_line(std::string_view line) {
    auto value = json::parse_text(line);
    if (!value || !value->is_object()) return std::nullopt;
    auto e = value->find("e");
    if (e == value->end() || !e->is_string()) return std::nullopt;
    Event event{e->get<std::string>()};
    if (auto d = value->find("d"); d != value->end() && !d->is_null()) {
        if (!d->is_number()) return std::nullopt;
        event.d = d->get<double>();
    }
    if (auto s = value->find("s"); s != value->end() && !s->is_null()) {
        if (!s->is_string()) return std::nullopt;
        event.s = s->get<std::string>();
    }
    if (auto t = value->find("t"); t != value->end() && !t->is_null()) {
        // Accepts only non-negative integers: -1 and 1.5 both reject the line.
        if (!t->is_number_unsigned()) return std::nullopt;
        event.t = t->get<uint64_t>();
    }
    return event;
}

// Each byte becomes two digits, so a count of 16 gives 32 characters.
std::string random_hex(size_t count) {
    std::vector<unsigned char> bytes(count);
    size_t got = 0;
    while (got < count) {
        // getrandom may deliver fewer bytes than asked for, so the loop continues after those
        // already received.
        ssize_t n = ::getrandom(bytes.data() + got, count - got, 0);
        if (n < 0) {
            // A signal interrupted the call before it delivered anything; try again.
            if (errno == EINTR) continue;
            panic("the system's random source failed: " + os_error_text(errno));
        }
        got += static_cast<size_t>(n);
    }
    std::string out;
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

Event new_event(const Telemetry& telemetry, std::string_view name, std::optional<double> value) {
    Event event{std::string(name), value};
    // The "s" member carries the run id, which ties together the events of one run.
    event.s = telemetry.run_id ? *telemetry.run_id : std::string();
    event.t = whole_ms_since(telemetry.started, now_of(telemetry.clock));
    return event;
}

// The send result is dropped on purpose: when the worker is gone the event is lost, and the caller
// is not disturbed.
void Telemetry::track_event(std::string_view name) const { (void)sender.send(new_event(*this, name)); }

void Telemetry::track_value(std::string_view name, double value) const {
    (void)sender.send(new_event(*this, name, value));
}

// Travels through the channel like the events, so only the worker thread changes the setting.
void Telemetry::set_analytics(bool on) const { (void)sender.send(SetAnalytics{on}); }

void shutdown_telemetry(const Telemetry& telemetry) {
    // Raised before the message is sent: a worker busy with a batch upload reads no messages, and
    // the flag makes that upload end so it can reach the Shutdown.
    if (telemetry.stopping) telemetry.stopping->store(true);
    (void)telemetry.sender.send(Shutdown{});
    // The worker is detached and cannot be joined, so this fixed pause is its time to save the
    // queue and try the last upload.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
}

Event worker_event(const TelemetryState& state, std::string_view name) {
    return Event{std::string(name), std::nullopt, state.run_id, whole_ms_since(state.started, now_of(state.clock))};
}

std::string batch_body(const TelemetryState& state) {
    nlohmann::json events = nlohmann::json::array();
    for (const auto& e : state.pending) events.push_back(event_batch_json(e));
    nlohmann::json batch = {
        {"app", state.app}, {"events", std::move(events)}, {"installId", state.install_id},
        {"os", state.os},   {"version", state.version},
    };
    return json::write(batch);
}

// Does nothing while analytics is off, so switching off has to send its last event before the flag
// changes.
void send_batch(TelemetryState& state) {
    if (state.pending.empty() || !state.analytics) return;
    ServiceRequest request;
    request.method = "POST";
    request.url = state.telemetry_url;
    request.body = batch_body(state);
    request.headers = {"Content-Type: application/json"};
    request.timeout_ms = state.request_timeout_ms;
    // Only the status matters here, so the answer's body is skipped.
    request.want_body = [](long) { return false; };
    request.cancel = state.cancel;
    ServiceResponse response = service_request(request);
    // The status alone decides; with no answer it is 0 and the events stay pending.
    if (response.status >= 200 && response.status <= 299) {
        state.pending.clear();
        return;
    }
    // Keeps the newest events: if the limit were 500 and 520 were pending, the oldest 20 would go.
    if (state.pending.size() > max_pending_events)
        state.pending.erase(state.pending.begin(), state.pending.end() - max_pending_events);
}

std::string load_install_id(const fs::path& folder) {
    if (!folder.empty()) {
        if (auto text = read_text_file(folder / "telemetry-id")) {
            std::string_view id = trim_white_space(*text);
            // Accepts 16 or more hex digits after trimming and returns them in lower case.
            // Anything else is replaced by a new id of 32 digits.
            if (id.size() >= 16 && is_hex(id)) {
                std::string lower(id);
                for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                return lower;
            }
        }
    }
    std::string id = random_hex(16);
    if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        // A failed write is not reported; the new id then serves this run, and the next start
        // makes another.
        std::ofstream(folder / "telemetry-id", std::ios::binary | std::ios::trunc) << id;
    }
    return id;
}

namespace {

void read_queue_file(TelemetryState& state) {
    auto text = read_text_file(state.queue_path);
    if (!text) return;
    std::string_view rest = *text;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // For "a\nb" the first pass takes "a" and leaves "b"; the second finds no line end, takes
        // "b" and empties the rest, which ends the loop.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A damaged line is skipped without losing the others.
        if (auto event = parse_event_line(line)) state.pending.push_back(std::move(*event));
    }
}

// Written under a temporary name and renamed, so the file is never seen half written.
void write_queue_file(const TelemetryState& state) {
    if (state.queue_path.empty()) return;
    fs::path temporary = state.queue_path;
    temporary += ".tmp";
    {
        // The inner block closes the stream, and so flushes it, before the rename below.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return;
        for (const auto& event : state.pending) {
            std::string line = event_direct_json(event) + "\n";
            out.write(line.data(), static_cast<std::streamsize>(line.size()));
        }
    }
    std::error_code ec;
    fs::rename(temporary, state.queue_path, ec);
    if (ec) remove_quietly(temporary);
}

// A report is deleted once the service has taken it (2xx) or refused it for good (4xx other
// than 429); on no answer, 429 or 5xx it waits for the next start.
void upload_crash_report(TelemetryState& state) {
    auto text = read_text_file(state.crash_path);
    if (!text) return;
    auto value = json::parse_text(*text);
    const char* fields[] = {"message", "location", "thread", "backtrace"};
    bool valid = value && value->is_object();
    // Once valid is false the rest is short-circuited, so members are not looked up in a missing
    // value or a non-object.
    for (const char* f : fields) valid = valid && value->contains(f) && (*value)[f].is_string();
    if (!valid) {
        // A report without the four text members could never be uploaded, so it is removed instead
        // of being tried at each start.
        remove_quietly(state.crash_path);
        return;
    }
    nlohmann::json upload = {{"app", state.app}, {"version", state.version}, {"installId", state.install_id},
                             {"os", state.os}};
    for (const char* f : fields) upload[f] = (*value)[f];
    ServiceRequest request;
    request.method = "POST";
    request.url = api_base_url() + "/api/crash";
    request.body = json::write(upload);
    request.headers = {"Content-Type: application/json"};
    request.timeout_ms = state.request_timeout_ms;
    request.want_body = [](long) { return false; };
    ServiceResponse response = service_request(request);
    long s = response.status;
    // For example 200 and 404 delete the report, while 0, 429 and 503 keep it.
    bool taken = (s >= 200 && s <= 299) || (s >= 400 && s <= 499 && s != 429);
    if (taken) remove_quietly(state.crash_path);
}

// Drops everything collected but not sent, in memory and on disk. Empty paths, as with no
// telemetry folder, are passed over.
void switch_off(TelemetryState& state) {
    state.pending.clear();
    remove_quietly(state.queue_path);
    remove_quietly(state.crash_path);
}

void deliver_when_due(TelemetryState& state, Clock::time_point& last_send, const TelemetryTiming& timing) {
    auto now = now_of(state.clock);
    // Twenty events go at once; fewer wait until deliver_after has passed since the last attempt.
    if (state.pending.size() >= 20 ||
        (!state.pending.empty() && now - last_send >= timing.deliver_after)) {
        send_batch(state);
        // Stored whether or not the upload worked. The time was taken before the request, so the
        // request's duration counts towards the next interval.
        last_send = now;
    }
}

}  // namespace

void telemetry_worker(TelemetryParams params) {
    TelemetryState state;
    state.request_timeout_ms = static_cast<long>(params.timing.request_timeout.count());
    state.telemetry_url = api_base_url() + "/api/telemetry";
    state.version = params.version;
    // With no telemetry folder nothing is read or written (never the current directory).
    state.install_id = load_install_id(params.folder);
    if (!params.folder.empty()) {
        state.queue_path = params.folder / "telemetry-queue.jsonl";
        state.crash_path = params.folder / crash_file_name;
    }
    state.run_id = params.run_id;
    state.started = params.started;
    state.app = params.app;
    state.analytics = params.analytics;
    state.clock = params.timing.clock;
    // A borrowed pointer; params holds the shared flag for as long as this function runs.
    state.cancel = params.stopping.get();

    if (state.analytics) {
        read_queue_file(state);
        upload_crash_report(state);
    }
    // The loop's clock starts here, as the start steps end with the queue file's removal.
    Clock::time_point last_send = now_of(state.clock);
    // Its events are in memory by now, so leaving the file would send them again next time. With
    // analytics off it is removed unread.
    remove_quietly(state.queue_path);

    for (;;) {
        // The wait is limited so that deliver_when_due also runs when no message comes. A time-out
        // falls through to it; a closed channel ends the loop like a Shutdown.
        auto message = params.receiver.recv_for(params.timing.wait);
        if (!message && message.error() == RecvError::closed) break;
        if (message) {
            if (std::holds_alternative<Shutdown>(*message)) break;
            if (auto* event = std::get_if<Event>(&*message)) {
                // Events that arrive while analytics is off are dropped.
                if (state.analytics) state.pending.push_back(std::move(*event));
            } else if (auto* set = std::get_if<SetAnalytics>(&*message)) {
                if (state.analytics && !set->on) {
                    state.pending.push_back(worker_event(state, "analytics_off"));
                    // Has to come before switch_off, which clears the list, and before the flag is
                    // lowered, as send_batch would then return at once.
                    send_batch(state);
                    switch_off(state);
                    state.analytics = false;
                } else if (!state.analytics && !set->on) {
                    // Already off, but files may have appeared since, so they are removed again.
                    switch_off(state);
                } else if (!state.analytics && set->on) {
                    state.analytics = true;
                    state.pending.push_back(worker_event(state, "analytics_on"));
                }
            }
        }
        deliver_when_due(state, last_send, params.timing);
    }

    if (state.analytics) {
        // The last upload gets its chance whatever ended the earlier one; the queue file holds
        // everything before it starts.
        state.cancel = nullptr;
        Event close = worker_event(state, "app_close");
        // The run's length with fractions of a millisecond; the event's "t" holds whole ones.
        close.d = ms_since(state.started, now_of(state.clock));
        state.pending.push_back(std::move(close));
        // Written before the upload is tried: a slow or unreachable service loses nothing.
        write_queue_file(state);
        size_t written = state.pending.size();
        send_batch(state);
        // An empty list means the upload succeeded, so the saved copy must go or it would be sent
        // twice. A changed size means the failed send trimmed old events, and the file is
        // rewritten to match.
        if (state.pending.empty())
            remove_quietly(state.queue_path);
        else if (state.pending.size() != written)
            write_queue_file(state);
    }
}

Telemetry start_telemetry(const fs::path& folder, std::string app, std::string version, bool analytics,
                          TelemetryTiming timing) {
    auto [sender, receiver] = make_channel<TelemetryMessage>();
    Telemetry telemetry;
    telemetry.sender = std::move(sender);
    telemetry.run_id = std::make_shared<const std::string>(random_hex(8));
    // The clock is copied here because timing is moved into the worker's parameters below.
    telemetry.clock = timing.clock;
    telemetry.started = now_of(timing.clock);

    // The run id, start time and stop flag are shared with the handle, so events made by callers
    // and by the worker agree on run and time.
    TelemetryParams params{std::move(receiver), folder, std::move(app), std::move(version), analytics,
                           *telemetry.run_id, telemetry.started, std::move(timing), telemetry.stopping};
    // Without the thread every event sent through the handle is dropped.
    auto thread = start_thread("telemetry", [params = std::move(params)]() mutable {
        try {
            telemetry_worker(std::move(params));
        } catch (...) {
            // A panic ends this thread only; the crash hook has already run.
        }
    });
    if (thread) thread->detach();
    return telemetry;
}

}  // namespace vl
