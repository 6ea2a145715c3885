// Usage reports: event forms, the install id, the worker against the loopback fixture server
// (with a clock the test moves), crash uploads, switching off, shutdown and the opt-out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "telemetry/crash_report.h"
#include "telemetry/opt_out.h"
#include "telemetry/telemetry.h"
#include "telemetry/usage_setup.h"
#include "test_support.h"
#include "tests/fixtures/http/http_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;
using vl::testing::HttpFixture;
using namespace std::chrono_literals;
using namespace telemetry_test;

namespace {

// Splits at line feeds. A final line feed adds no empty line, and since a missing file reads as
// empty text, it gives no lines at all.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A monotonic clock that only moves when the test says so.
struct FakeClock {
    // Shared because the clock functions handed to the worker must see later changes, and atomic
    // because the test moves it while the worker's thread reads it.
    std::shared_ptr<std::atomic<int64_t>> offset_ms = std::make_shared<std::atomic<int64_t>>(0);
    std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
    // The returned function holds its own copies of the start time and the shared offset, so it
    // stays valid even if the FakeClock is gone.
    vl::TelemetryClock clock() const {
        return [o = offset_ms, b = base] { return b + std::chrono::milliseconds(o->load()); };
    }
    void advance(std::chrono::milliseconds by) { *offset_ms += by.count(); }
};

// Waits (without a time limit that matters to the outcome) until the server has seen `n` requests.
std::vector<vl::testing::RecordedRequest> wait_for_requests(const HttpFixture& server, size_t n) {
    // Tries 2000 times with 5 ms between, about ten seconds. After that it returns what has
    // arrived, so the caller's check of the size fails instead of the test hanging. The result can
    // hold more than `n` requests.
    for (int i = 0; i < 2000; ++i) {
        auto seen = server.requests();
        if (seen.size() >= n) return seen;
        std::this_thread::sleep_for(5ms);
    }
    return server.requests();
}

// The worker on a thread of the test's own, so the test can join it.
class Worker {
public:
    // Splits one channel: `handle` keeps the sending end and the worker's thread gets the
    // receiving end. Both sides share the clock, the start time and the run id, so event times
    // stamped on one side agree with durations worked out on the other.
    Worker(const fs::path& folder, bool analytics, vl::TelemetryTiming timing) {
        auto [tx, rx] = vl::make_channel<vl::TelemetryMessage>();
        handle.sender = std::move(tx);
        handle.clock = timing.clock;
        handle.started = timing.clock ? timing.clock() : std::chrono::steady_clock::now();
        // A fixed run id lets the tests compare whole event lines, since it appears as "s" in each
        // event.
        handle.run_id = std::make_shared<const std::string>("00112233aabbccdd");
        // The clock was copied into `handle` above, before `timing` is moved away here as the last
        // member.
        vl::TelemetryParams params{std::move(rx), folder, "velloran", "0.14.1", analytics, *handle.run_id,
                                   handle.started, std::move(timing)};
        // The lambda is mutable so that it can move the parameters on into the worker instead of
        // copying them.
        thread = std::thread([p = std::move(params)]() mutable { vl::telemetry_worker(std::move(p)); });
    }
    ~Worker() { finish(); }
    // Sends the shutdown message and waits for the thread to end. A second call finds nothing to
    // join and returns, so a test may call it early and leave the destructor to run as usual.
    // Without the join, destroying a running std::thread would end the process.
    void finish() {
        if (!thread.joinable()) return;
        (void)handle.sender.send(vl::Shutdown{});
        thread.join();
    }
    // Names count from 0, so events(3) records e0, e1 and e2, and tests can recognise the oldest
    // by name.
    void events(int n, const std::string& prefix = "e") {
        for (int i = 0; i < n; ++i) handle.track_event(prefix + std::to_string(i));
    }

    vl::Telemetry handle;
    std::thread thread;
};

// The 30 seconds before delivery run on the fake clock and pass only when a test advances it,
// whereas the worker wakes every 10 ms of real time to look.
vl::TelemetryTiming quick(const FakeClock& clock) {
    return vl::TelemetryTiming{.wait = 10ms, .deliver_after = 30000ms, .request_timeout = 2000ms, .clock = clock.clock()};
}

json events_of(const vl::testing::RecordedRequest& r) { return json::parse(r.body)["events"]; }

}  // namespace

TEST(UsageEvent, JsonForms) {
    struct Case {
        vl::Event event;
        std::string direct;
        std::string batch;
    };
    // The direct form writes e, d, s, t in that order; the batch form goes through a json object,
    // which sorts its keys, so d comes first. Absent values are left out of both. JSON has no way
    // to write NaN, so that duration becomes null, and a whole duration keeps its ".0".
    const Case cases[] = {
        {{"app_open", std::nullopt, "ab", 12}, R"({"e":"app_open","s":"ab","t":12})", R"({"e":"app_open","s":"ab","t":12})"},
        {{"live_stop", 1500.0, "ab", 3}, R"({"e":"live_stop","d":1500.0,"s":"ab","t":3})",
         R"({"d":1500.0,"e":"live_stop","s":"ab","t":3})"},
        {{"live_stop", 1499.75, std::nullopt, std::nullopt}, R"({"e":"live_stop","d":1499.75})",
         R"({"d":1499.75,"e":"live_stop"})"},
        {{"x", NAN, std::nullopt, std::nullopt}, R"({"e":"x","d":null})", R"({"d":null,"e":"x"})"},
        {{"q\"\n", std::nullopt, std::nullopt, std::nullopt}, R"({"e":"q\"\n"})", R"({"e":"q\"\n"})"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.direct);
        EXPECT_EQ(vl::event_direct_json(c.event), c.direct);
        EXPECT_EQ(vl::event_batch_json(c.event).dump(), c.batch);
    }
}

TEST(UsageEvent, ReadingQueueLines) {
    struct Case {
        std::string line;
        std::optional<vl::Event> event;
    };
    // Members may come in another order, unknown ones are skipped and null counts as absent. Only
    // "e" is required. A whole number is fine for "d", but "t" must be a whole number of at least
    // 0, so -1 and 1.5 make the line invalid. An invalid line yields no event at all, not a
    // partial one.
    const Case cases[] = {
        {R"({"e":"a"})", vl::Event{"a"}},
        {R"( {"t":5,"x":[1],"e":"a","d":null,"s":null} )", vl::Event{"a", std::nullopt, std::nullopt, 5}},
        {R"({"e":"a","d":12,"s":"r","t":0})", vl::Event{"a", 12.0, "r", 0}},
        {R"({"d":1})", std::nullopt},
        {R"({"e":1})", std::nullopt},
        {R"({"e":"a","t":-1})", std::nullopt},
        {R"({"e":"a","t":1.5})", std::nullopt},
        {R"({"e":"a","s":3})", std::nullopt},
        {R"({"e":"a"} x)", std::nullopt},
        {R"({"e":"a")", std::nullopt},
        {"", std::nullopt},
        {"hello", std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(vl::parse_event_line(c.line), c.event);
    }
}

TEST(InstallId, KeptOrReplaced) {
    struct Case {
        std::optional<std::string> content;
        std::optional<std::string> kept;  // the id when the file is used, else a new one
    };
    // A stored id needs at least 16 hex digits: 15 are too few, 40 are fine, and a single "g"
    // spoils it. Spaces and line ends around it are ignored and capitals come back in lower case.
    const Case cases[] = {
        {"  0123456789ABCDEF\r\n", "0123456789abcdef"},
        {std::string(40, 'a'), std::string(40, 'a')},
        {"0123456789abcde", std::nullopt},
        {"0123456789abcdeg", std::nullopt},
        {"", std::nullopt},
        {"\xff\xfe", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.content.value_or("<missing>"));
        TempDir dir;
        // In the row without content nothing has created these folders, so loading the id must
        // make them before it can save a new one.
        fs::path folder = dir.path / "sub" / "com.olvenmark.stt";
        if (c.content) write_file(folder / "telemetry-id", *c.content);
        std::string id = vl::load_install_id(folder);
        if (c.kept) {
            EXPECT_EQ(id, *c.kept);
            EXPECT_EQ(read_file(folder / "telemetry-id"), *c.content);  // not rewritten
        } else {
            // A replacement has 32 lower-case hex digits and is saved, so that the next start
            // finds the same id.
            EXPECT_EQ(id.size(), 32u);
            EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
            EXPECT_EQ(read_file(folder / "telemetry-id"), id);
        }
    }
    // With no folder there is nowhere to keep an id, so two calls give two different ones.
    EXPECT_NE(vl::load_install_id(""), vl::load_install_id(""));
}

TEST(UsageWorker, QueueFileIsSentAtTheFirstTick) {
    HttpFixture server({.rules = json::array({{{"prefix", "/"}, {"status", 204}}})});
    BaseGuard base(server.base_url());
    TempDir dir;
    // The queue starts with a broken object, a line that is not JSON and blank lines, all with
    // carriage returns. They must be skipped without losing the valid lines that follow.
    std::string queue = "\r\n{\"e\":\"junk\"\nnot json\r\n\r\n";
    // 25 events are already over the limit of twenty, so the worker sends them without the clock
    // being moved. They all go in one request, not in portions of twenty.
    for (int i = 0; i < 25; ++i) queue += fmt::format("{{\"e\":\"q{}\",\"s\":\"old\",\"t\":{}}}\r\n", i, i);
    write_file(dir.path / "telemetry-queue.jsonl", queue);
    write_file(dir.path / "telemetry-id", "feedfacefeedface");

    FakeClock clock;
    Worker worker(dir.path, true, quick(clock));
    auto seen = wait_for_requests(server, 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/telemetry");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(seen[0].header("User-Agent"));
    auto events = events_of(seen[0]);
    ASSERT_EQ(events.size(), 25u);
    // Events from an earlier run keep their own session and time; the current run id is not put
    // over them.
    EXPECT_EQ(events[0].dump(), R"({"e":"q0","s":"old","t":0})");
    EXPECT_EQ(events[24]["e"], "q24");
    // The body is a json object with sorted keys, so "app" and "events" come first and the install
    // id, platform and version follow the events.
    EXPECT_TRUE(seen[0].body.starts_with(R"({"app":"velloran","events":[)"));
    EXPECT_TRUE(seen[0].body.ends_with(R"(],"installId":"feedfacefeedface","os":"linux","version":"0.14.1"})"));
    EXPECT_FALSE(fs::exists(dir.path / "telemetry-queue.jsonl"));
}

TEST(UsageWorker, DeliversAtTwentyEventsOrAfterThirtySeconds) {
    HttpFixture server({.rules = json::array({{{"prefix", "/"}, {"status", 200}}})});
    BaseGuard base(server.base_url());
    TempDir dir;
    FakeClock clock;
    // The thirty seconds count from the start of the worker's loop, which follows the removal
    // of the queue file.
    write_file(dir.path / "telemetry-queue.jsonl", "junk\n");
    Worker worker(dir.path, true, quick(clock));
    // Waits for the queue file to disappear as the sign that the worker has started. Moving the
    // clock earlier could let the thirty seconds begin at the advanced time, and the sums below
    // would be wrong.
    for (int i = 0; i < 2000 && fs::exists(dir.path / "telemetry-queue.jsonl"); ++i) std::this_thread::sleep_for(5ms);
    // One event short of the limit, so that only the time can trigger delivery.
    worker.events(19);
    // 29999 ms is one short of the limit, so nothing may be sent yet.
    clock.advance(29999ms);
    // Each message wakes the worker and gives it a chance to send too early. The pause after them
    // leaves time for a wrong request to show up.
    for (int i = 0; i < 5; ++i) worker.handle.set_analytics(true);  // messages that change nothing
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(server.requests().empty());
    // This brings the total to exactly 30000 ms, which must be enough.
    clock.advance(1ms);
    auto seen = wait_for_requests(server, 1);
    ASSERT_EQ(seen.size(), 1u);
    auto events = events_of(seen[0]);
    ASSERT_EQ(events.size(), 19u);
    EXPECT_EQ(events[0]["s"], "00112233aabbccdd");
    EXPECT_TRUE(events[0]["t"].is_number_unsigned());
    // An event recorded without a value has no "d" member at all.
    EXPECT_FALSE(events[0].contains("d"));

    // Twenty pending go out at once, long before the next thirty seconds.
    worker.events(20, "n");
    seen = wait_for_requests(server, 2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(events_of(seen[1]).size(), 20u);
}

TEST(SendBatch, Outcomes) {
    HttpFixture server;
    struct Case {
        json rule;
        size_t pending_before;
        size_t pending_after;
    };
    // Any 2xx status empties the pending list. Other statuses, as well as no answer, keep it for
    // another try. After a failure at most 500 events stay, so 501 become 500 by dropping the
    // oldest, while exactly 500 are left alone.
    const Case cases[] = {
        {{{"status", 200}}, 3, 0},
        {{{"status", 299}}, 3, 0},
        {{{"status", 300}}, 3, 3},
        {{{"status", 404}}, 3, 3},
        {{{"status", 500}}, 3, 3},
        {{{"stall", true}}, 3, 3},
        {{{"status", 500}}, 501, 500},
        {{{"status", 500}}, 500, 500},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.rule.dump() + " with " + std::to_string(c.pending_before));
        server.set_rules(json::array({c.rule}));
        vl::TelemetryState state;
        state.telemetry_url = server.url("/api/telemetry");
        state.analytics = true;
        // The stalling row can end only by this time limit, so it is kept short.
        state.request_timeout_ms = 300;
        for (size_t i = 0; i < c.pending_before; ++i) state.pending.push_back({"e" + std::to_string(i)});
        vl::send_batch(state);
        EXPECT_EQ(state.pending.size(), c.pending_after);
        // Of the rows above only the one with 501 events meets this condition: some were dropped
        // and some are left. Its first remaining event is e1 because e0 was removed.
        if (c.pending_before > c.pending_after && c.pending_after > 0) {
            EXPECT_EQ(state.pending.front().e, "e1");  // the oldest went
        }
    }
    // Nothing is sent while off or with nothing pending.
    server.clear_requests();
    // `analytics` is left at its default here, and the first call relies on that being off. The
    // second call has it on but nothing pending.
    vl::TelemetryState off;
    off.telemetry_url = server.url("/api/telemetry");
    off.pending.push_back({"x"});
    vl::send_batch(off);
    off.analytics = true;
    off.pending.clear();
    vl::send_batch(off);
    EXPECT_TRUE(server.requests().empty());
}

TEST(UsageWorker, CrashUploadOutcomes) {
    const std::string report = R"({"message":"boom","location":"a.cpp:1:2","thread":"main","backtrace":"0: f"})";
    struct Case {
        std::string name;
        json rule;       // null: the service is unreachable
        std::string content;
        bool uploaded;
        bool kept;
    };
    // The file goes once the service has accepted the report or refused it for good, as with 404.
    // It stays where a later try may work: status 500, status 429 or no connection. Content that
    // is not a complete report is never uploaded and is deleted, since it would fail the same way
    // at each start.
    const Case cases[] = {
        {"accepted", {{"status", 200}}, report, true, false},
        {"refused for good", {{"status", 404}}, report, true, false},
        {"server error", {{"status", 500}}, report, true, true},
        {"busy", {{"status", 429}}, report, true, true},
        {"unreachable", nullptr, report, false, true},
        {"no backtrace", {{"status", 200}}, R"({"message":"m","location":"l","thread":"t"})", false, false},
        {"not json", {{"status", 200}}, "{", false, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server runs even for the unreachable row, where the base address points elsewhere,
        // so the check for zero uploads still has something to look at.
        HttpFixture server({.rules = json::array({c.rule.is_null() ? json{{"status", 200}} : c.rule})});
        BaseGuard base(c.rule.is_null() ? unreachable_base() : server.base_url());
        TempDir dir;
        write_file(dir.path / "crash-pending.json", c.content);
        write_file(dir.path / "telemetry-id", "0123456789abcdef");
        FakeClock clock;
        {
            // Starts the worker and stops it again at the end of this block. The destructor joins
            // the thread, so uploads and file changes are finished before the checks.
            Worker worker(dir.path, true, quick(clock));
        }
        auto seen = server.requests();
        std::vector<vl::testing::RecordedRequest> crash;
        // Stopping the worker also sends a batch with "app_close", so the crash uploads have to be
        // picked out by their path.
        for (auto& r : seen)
            if (r.path == "/api/crash") crash.push_back(r);
        EXPECT_EQ(crash.size(), c.uploaded ? 1u : 0u);
        if (c.uploaded) {
            // The upload is the stored report plus the application, install id, platform and
            // version, with its keys sorted.
            EXPECT_EQ(crash[0].body,
                      R"({"app":"velloran","backtrace":"0: f","installId":"0123456789abcdef","location":"a.cpp:1:2",)"
                      R"("message":"boom","os":"linux","thread":"main","version":"0.14.1"})");
            EXPECT_EQ(crash[0].header("Content-Type"), "application/json");
        }
        EXPECT_EQ(fs::exists(dir.path / "crash-pending.json"), c.kept);
    }
}

// Starting with reports off treats the two files differently: queued events are thrown away, while
// a waiting crash report is left where it is.
TEST(UsageWorker, StartingOffLeavesCrashReportAndDropsQueue) {
    HttpFixture server({.rules = json::array({{{"status", 200}}})});
    BaseGuard base(server.base_url());
    TempDir dir;
    write_file(dir.path / "crash-pending.json", "{}");
    write_file(dir.path / "telemetry-queue.jsonl", "{\"e\":\"a\"}\n");
    FakeClock clock;
    {
        Worker worker(dir.path, false, quick(clock));
        // More than twenty, so if the worker counted events while off, it would have sent a batch.
        worker.events(25);
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(fs::exists(dir.path / "crash-pending.json"));
    EXPECT_FALSE(fs::exists(dir.path / "telemetry-queue.jsonl"));
    // The install id is created even when nothing may be sent.
    EXPECT_EQ(read_file(dir.path / "telemetry-id").size(), 32u);
}

TEST(UsageWorker, SwitchingOffAndOn) {
    // The first batch is refused with 500 on purpose. Its four events would normally stay pending,
    // and the second batch shows that switching off has cleared them.
    HttpFixture server({.rules = json::array({{{"status", 500}}})});
    BaseGuard base(server.base_url());
    TempDir dir;
    FakeClock clock;
    auto timing = quick(clock);
    // With an hour between wake-ups and a clock that stands still, neither the timer nor the
    // thirty seconds can cause a request.
    timing.wait = 1h;  // only messages move the worker
    Worker worker(dir.path, true, timing);
    worker.handle.set_analytics(true);  // on and on: no event
    worker.events(3);
    write_file(dir.path / "crash-pending.json", "{}");
    // Switching off adds "analytics_off" to the three pending events and sends all four at once,
    // without waiting for twenty.
    worker.handle.set_analytics(false);
    auto seen = wait_for_requests(server, 1);
    ASSERT_EQ(seen.size(), 1u);
    auto events = events_of(seen[0]);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[3]["e"], "analytics_off");
    // The batch has already reached the server, so the report must have been deleted without
    // waiting for another message.
    EXPECT_FALSE(fs::exists(dir.path / "crash-pending.json"));

    // Off and off: the files are deleted again, nothing is recorded.
    write_file(dir.path / "crash-pending.json", "{}");
    write_file(dir.path / "telemetry-queue.jsonl", "{\"e\":\"a\"}\n");
    // Recorded while off, so these thirty must not turn up in the next batch.
    worker.events(30);
    worker.handle.set_analytics(false);
    worker.handle.set_analytics(true);  // off to on: "analytics_on" is pending
    // Set before the twentieth event is recorded, so the second batch is accepted.
    server.set_rules(json::array({{{"status", 200}}}));
    worker.events(19);  // the twentieth pending event sends
    seen = wait_for_requests(server, 2);
    ASSERT_EQ(seen.size(), 2u);
    events = events_of(seen[1]);
    ASSERT_EQ(events.size(), 20u);
    // Exactly twenty events beginning with "analytics_on": the switch itself and the 19 after it.
    // Neither the four from the refused batch nor the thirty from the time off are among them.
    EXPECT_EQ(events[0]["e"], "analytics_on");
    EXPECT_FALSE(fs::exists(dir.path / "crash-pending.json"));
    EXPECT_FALSE(fs::exists(dir.path / "telemetry-queue.jsonl"));
}

TEST(UsageWorker, ShutdownWhileTheServiceStallsKeepsTheQueue) {
    HttpFixture server({.rules = json::array({{{"stall", true}}})});
    BaseGuard base(server.base_url());
    TempDir dir;
    FakeClock clock;
    auto timing = quick(clock);
    timing.wait = 1h;
    Worker worker(dir.path, true, timing);
    worker.events(3);
    // The three events keep "t" 0 although the worker may read them after this, because the time
    // is stamped when the event is recorded. Only "app_close" gets 1500.
    clock.advance(1500ms);
    (void)worker.handle.sender.send(vl::Shutdown{});
    // The final upload has reached the service (and hangs there): the queue file is written.
    ASSERT_EQ(wait_for_requests(server, 1).size(), 1u);
    // The upload still hangs at this point, so the queue must have been written before it started.
    // If the process were killed during the upload, no event would be lost.
    auto lines = lines_of(read_file(dir.path / "telemetry-queue.jsonl"));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], R"({"e":"e0","s":"00112233aabbccdd","t":0})");
    // For "app_close" the duration is the length of the whole run, here 1500 ms, the same as its
    // time since the start.
    EXPECT_EQ(lines[3], R"({"e":"app_close","d":1500.0,"s":"00112233aabbccdd","t":1500})");
    worker.finish();  // the upload times out; the queue stays for the next start
    EXPECT_EQ(lines_of(read_file(dir.path / "telemetry-queue.jsonl")).size(), 4u);
}

// Quitting while a periodic upload hangs: the upload is abandoned at once, so the queue file
// holds every pending event and "app_close" by the time the application has ended.
TEST(UsageReports, QuitDuringAHungUploadKeepsEveryEvent) {
    HttpFixture server({.rules = json::array({{{"stall", true}}})});
    BaseGuard base(server.base_url());
    TempDir dir;
    vl::Telemetry telemetry = vl::start_telemetry(dir.path, "velloran", "0.14.1", true);
    for (int i = 0; i < 20; ++i) telemetry.track_event("e" + std::to_string(i));
    // The order matters: the twentieth event starts the upload, and "late" must arrive while that
    // upload is still waiting.
    ASSERT_EQ(wait_for_requests(server, 1).size(), 1u);  // the batch of twenty hangs at the service
    telemetry.track_event("late");
    // The file is read straight after this returns, with no polling, so the shutdown itself has to
    // wait until the queue is written.
    vl::shutdown_telemetry(telemetry);
    auto lines = lines_of(read_file(dir.path / "telemetry-queue.jsonl"));
    // Twenty events of the hung batch, then "late" and "app_close", make 22 lines in the order
    // they were recorded.
    ASSERT_EQ(lines.size(), 22u);
    EXPECT_EQ(vl::parse_event_line(lines[0])->e, "e0");
    EXPECT_EQ(vl::parse_event_line(lines[20])->e, "late");
    EXPECT_EQ(vl::parse_event_line(lines[21])->e, "app_close");
}

TEST(UsageWorker, ShutdownDeliversOrStaysSilent) {
    HttpFixture server({.rules = json::array({{{"status", 200}}})});
    BaseGuard base(server.base_url());
    TempDir on_dir, off_dir;
    FakeClock clock;
    {
        Worker worker(on_dir.path, true, quick(clock));
        worker.events(2);
    }
    // The worker has been joined by now, so the final upload is complete and no waiting is needed.
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(events_of(seen[0]).back()["e"], "app_close");
    // A delivered final batch must leave no queue file, or the next start would send the same
    // events twice.
    EXPECT_FALSE(fs::exists(on_dir.path / "telemetry-queue.jsonl"));
    {
        Worker worker(off_dir.path, false, quick(clock));
        worker.events(2);
    }
    // Still the one request from the first worker: with reports off, neither the events nor
    // "app_close" are sent or stored.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(fs::exists(off_dir.path / "telemetry-queue.jsonl"));
}

TEST(UsageReports, StartTrackAndShutdown) {
    // With nobody listening, the final upload fails and the events stay in the queue file, where
    // the test can read them.
    BaseGuard base(unreachable_base());
    TempDir dir;
    vl::Telemetry telemetry = vl::start_telemetry(dir.path, "velloran", "0.14.1", true);
    ASSERT_EQ(telemetry.run_id->size(), 16u);
    telemetry.track_event("app_open");
    telemetry.track_value("live_stop", 1500.0);
    vl::shutdown_telemetry(telemetry);
    fs::path queue = dir.path / "telemetry-queue.jsonl";
    // Polls for up to about ten seconds until all three lines are there. A missing file counts as
    // zero lines.
    for (int i = 0; i < 2000 && lines_of(read_file(queue)).size() < 3; ++i) std::this_thread::sleep_for(5ms);
    auto lines = lines_of(read_file(queue));
    ASSERT_EQ(lines.size(), 3u);
    auto open = vl::parse_event_line(lines[0]);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->e, "app_open");
    // The queue carries the run id that the handle shows, so lines of different runs can be told
    // apart.
    EXPECT_EQ(open->s, *telemetry.run_id);
    EXPECT_FALSE(open->d);
    EXPECT_EQ(vl::parse_event_line(lines[1])->d, 1500.0);
    EXPECT_EQ(vl::parse_event_line(lines[2])->e, "app_close");
    // The worker has ended: sending is silently dropped.
    telemetry.track_event("late");
    vl::shutdown_telemetry(telemetry);
}

// "no_analytics.txt" beside the executable or in the user's telemetry folder, or the machine's
// file: each applies as a regular file only.
TEST(OptOut, MarkerFiles) {
    enum class Kind { none, file, folder, fifo };
    struct Case {
        const char* where;  // "exe", "user" or "machine"
        Kind kind;
        bool applies;
    };
    // The marker must be a regular file; a folder or a named pipe of the same name does not count.
    // Opening a pipe for reading normally blocks until a writer comes, so a check that simply
    // opened the marker would hang in the last row.
    const Case cases[] = {
        {"exe", Kind::none, false},      {"exe", Kind::file, true},       {"exe", Kind::folder, false},
        {"user", Kind::file, true},      {"user", Kind::folder, false},   {"machine", Kind::file, true},
        {"machine", Kind::folder, false}, {"machine", Kind::fifo, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.where, static_cast<int>(c.kind)));
        TempDir dir;
        vl::OptOutPlaces places{dir.path / "bin", dir.path / "cfg", dir.path / "etc" / "no_analytics.txt"};
        // All the folders exist in every row, so the rows differ in the marker alone.
        fs::create_directories(places.executable_dir);
        fs::create_directories(places.telemetry_folder);
        fs::create_directories(places.machine_file.parent_path());
        const std::string_view where = c.where;
        const fs::path marker = where == "exe"    ? places.executable_dir / "no_analytics.txt"
                                : where == "user" ? places.telemetry_folder / "no_analytics.txt"
                                                  : places.machine_file;
        // The file is empty: that it exists is enough, and its content plays no part.
        if (c.kind == Kind::file) write_file(marker, "");
        if (c.kind == Kind::folder) fs::create_directory(marker);
        if (c.kind == Kind::fifo) ASSERT_EQ(mkfifo(marker.c_str(), 0600), 0);
        EXPECT_EQ(vl::analytics_opt_out(places), c.applies);
    }
}

// (In this order: the opt-out raises a flag that lasts for the process.)
TEST(UsageSetup, StartsReportsAndRecordsAppOpen) {
    HttpFixture server({.rules = json::array({{{"status", 200}}})});
    BaseGuard base(server.base_url());
    TempDir dir;
    // Points the configuration folder into the private one, so the test neither reads nor changes
    // the telemetry files of the account it runs under.
    setenv("XDG_CONFIG_HOME", dir.path.c_str(), 1);
    // The path for the machine's marker is inside the private folder and does not exist, so a real
    // marker on the test machine has no effect.
    vl::Telemetry telemetry = vl::setup_usage_reports(true, "0.14.1", dir.path / "etc" / "no_analytics.txt");
    EXPECT_TRUE(vl::telemetry_enabled());
    EXPECT_TRUE(vl::crash_reports_on());
    // Reports are already on, so applying the same setting must not add an event. The count of two
    // below confirms it.
    vl::apply_analytics_setting(telemetry, true);
    vl::shutdown_telemetry(telemetry);
    auto seen = wait_for_requests(server, 1);
    ASSERT_EQ(seen.size(), 1u);
    auto events = events_of(seen[0]);
    // "app_open" comes from the setup itself, as the test records no event of its own.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["e"], "app_open");
    EXPECT_EQ(events[1]["e"], "app_close");
    EXPECT_TRUE(fs::exists(dir.path / "com.olvenmark.stt" / "telemetry-id"));
    unsetenv("XDG_CONFIG_HOME");
}

// The user's marker in the telemetry folder, or the administrators' file for the machine.
class UsageOptOut : public ::testing::TestWithParam<const char*> {};

// Runs once for each marker. Either one has to win over the first argument `true`, which asks for
// reports, and keep events, crash reports and the queue file off.
TEST_P(UsageOptOut, KeepsReportsOffForTheLaunch) {
    HttpFixture server({.rules = json::array({{{"status", 200}}})});
    BaseGuard base(server.base_url());
    TempDir dir;
    setenv("XDG_CONFIG_HOME", dir.path.c_str(), 1);
    const fs::path machine_file = dir.path / "etc" / "velloran" / "no_analytics.txt";
    // Writes just one of the two files, so each run shows that this marker is enough alone.
    write_file(std::string_view(GetParam()) == "user" ? dir.path / "com.olvenmark.stt" / "no_analytics.txt" : machine_file,
               "");
    vl::Telemetry telemetry = vl::setup_usage_reports(true, "0.14.1", machine_file);
    EXPECT_TRUE(vl::telemetry_blocked());
    EXPECT_FALSE(vl::telemetry_enabled());
    vl::apply_analytics_setting(telemetry, true);  // the setting cannot switch them on
    EXPECT_FALSE(vl::crash_reports_on());
    // Recording stays allowed on a blocked handle; the event simply goes nowhere, so callers need
    // no check of their own.
    telemetry.track_event("live_start");
    vl::shutdown_telemetry(telemetry);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(dir.path / "com.olvenmark.stt" / "telemetry-queue.jsonl"));
    unsetenv("XDG_CONFIG_HOME");
}

// The parameter serves as the test's name suffix, which gtest limits to letters, digits and
// underscores. A new value has to keep to that.
INSTANTIATE_TEST_SUITE_P(Marker, UsageOptOut, ::testing::Values("user", "machine"),
                         [](const auto& info) { return std::string(info.param); });
