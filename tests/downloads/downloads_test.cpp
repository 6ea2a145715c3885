// Downloads against the loopback fixture server: resume, statuses, redirects, stalls, sizes,
// digests and progress, for one file and for a set of files.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/process.h"
#include "models/downloads.h"
#include "support.h"
#include "tests/fixtures/http/http_fixture.h"
#include "tests/fixtures/process/checked_child.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using vl::Artifact;
using namespace vl::testing;
using Clock = std::chrono::steady_clock;

namespace {

// An absent file gives nullopt and an empty file gives an empty string, so a comparison with an
// optional can tell the two apart.
std::optional<std::string> read_if_exists(const fs::path& path) {
    if (!fs::exists(path)) return std::nullopt;
    return slurp(path);
}

// Gives one entry per recorded request, in order, with "" for a request without a Range header.
// Comparing the whole vector therefore also checks how many requests were made.
std::vector<std::string> range_headers(const HttpFixture& server) {
    std::vector<std::string> out;
    for (auto& r : server.requests()) out.push_back(r.header("Range").value_or(""));
    return out;
}

// Collects the payloads in the order they were sent. A wrong event name is reported through
// EXPECT_EQ, which does not stop the test, so the payload is still returned.
std::vector<json> progress_events(const EventRecorder& events) {
    std::vector<json> out;
    for (auto& [name, payload] : events.sent) {
        EXPECT_EQ(name, "model:progress");
        out.push_back(payload);
    }
    return out;
}

// Builds the exact payload that an event is compared with, so an extra or missing key fails the
// comparison as well as a wrong number.
json progress(const char* quant, uint64_t received, uint64_t total) {
    return {{"quant", quant}, {"received", received}, {"total", total}};
}

// One file, "m.bin", served under /models and mirrored under /mirror.
struct SingleFile {
    HttpFixture server;
    // Must stay above `target` and `part`: members are initialised in the order they are declared,
    // and both of those call dir.path().
    ScratchDir dir{"download"};
    EventRecorder events;
    // Atomic because the cancel test sets it from a second thread while a download is reading it.
    std::atomic<bool> cancel{false};
    // The Range headers, partial sizes and progress totals written out in the tests are worked out
    // from this length of 300000 bytes.
    std::string content = pattern_bytes(300000);
    fs::path target = dir.path() / "models" / "m.bin";
    // The downloader keeps unfinished bytes beside the target under this name. Tests write it to
    // set up a resume and read it to see what a failure left behind.
    fs::path part = dir.path() / "models" / "m.bin.part";

    // Both paths get the same bytes, so a download redirected from /models to /mirror still has to
    // match the same size and digest.
    SingleFile() {
        server.write_file("models/m.bin", content);
        server.write_file("mirror/m.bin", content);
    }
    // Computed from `content` at each call, not stored. A test that assigns new content gets a
    // matching digest and size on its next run.
    Artifact expected() const { return {"m.bin", sha256_hex(content), content.size()}; }
    // The address passed on is only the folder /models, while the requests arrive at
    // /models/m.bin. An `e` of nullopt stands for a caller that has no digest to offer.
    vl::Result<fs::path> run(const std::optional<Artifact>& e, const vl::TransferLimits& limits = {}) {
        return vl::download_single_file(events, "q8_0", target, server.url("/models"), e, cancel, limits);
    }
    vl::Result<fs::path> run() { return run(expected()); }
};

// Folds both outcomes into one string, so a table can hold "success" beside error texts and a
// failed check prints the actual error.
std::string error_of(const vl::Result<fs::path>& r) { return r ? std::string("success") : r.error(); }

}  // namespace

// Each row describes what is on disk, how the server answers, and what must result: the error
// text, the Range of each request, and for some rows the partial file afterwards.
TEST(SingleFile, AnswersOfTheServer) {
    const std::string content = pattern_bytes(300000);
    // One third of the file, so a resume has to ask for "bytes=100000-" and receive the remaining
    // 200000 bytes.
    const std::string prefix = content.substr(0, 100000);
    const json rule = {{"path", "/models/m.bin"}};
    // Merges the extra keys into the rule for /models/m.bin and wraps the result in an array, as
    // set_rules gets a list. The path keeps the rule off /mirror/m.bin, which is then served
    // normally after a redirect.
    auto with = [&](json extra) {
        json r = rule;
        r.update(extra);
        return json::array({r});
    };
    const std::string incomplete = "m.bin: got 1000 bytes, expected 300000. Try the download again; it resumes where it stopped";
    struct Case {
        const char* what;
        std::optional<std::string> part;  // the partial file before the call
        json rules;
        std::string error;                // "success", or the text (a prefix when it ends in ": ")
        // Two entries mean a second request, either a redirect that was followed or a fresh start.
        // {"bytes=100000-", ""} is a resume that was given up, then a request for the whole file.
        std::vector<std::string> ranges;  // Range of each request, "" for none
        // Left at nullopt the partial file is not checked at all; it does not mean that the file
        // must be absent.
        std::optional<std::string> part_after = std::nullopt;
    };
    // A 206 is accepted for a resume only if its Content-Range starts where the partial file ends:
    // 100001 after 100000 kept bytes would leave a gap, so the download fails and the prefix
    // stays. A partial file already at or past 300000 bytes is not resumed, and its request
    // carries no Range. A 416 allows one fresh start, so a second 416 is final after two requests.
    // The redirect loop makes six requests, the first one plus five hops.
    const std::vector<Case> cases = {
        {"fresh 200", std::nullopt, json::array(), "success", {""}},
        {"resumed with 206", prefix, json::array(), "success", {"bytes=100000-"}},
        {"200 to a range starts over", prefix, with({{"ignore_range", true}}), "success", {"bytes=100000-"}},
        {"206 without a range is a fresh file", std::nullopt,
         with({{"status", 206}, {"body", content}, {"headers", {{"Content-Range", "bytes 0-299999/300000"}}}}), "success", {""}},
        {"206 for another range", prefix,
         with({{"status", 206}, {"body", content.substr(100001)},
               {"headers", {{"Content-Range", "bytes 100001-299999/300000"}}}}),
         "download failed: 206 Partial Content", {"bytes=100000-"}, prefix},
        {"206 without Content-Range", prefix, with({{"status", 206}, {"body", content.substr(100000)}}),
         "download failed: 206 Partial Content", {"bytes=100000-"}, prefix},
        {"no length announced", prefix, with({{"no_length", true}}), "success", {"bytes=100000-"}},
        {"416 starts over once", prefix, with({{"status", 416}, {"times", 1}}), "success", {"bytes=100000-", ""}},
        {"416 again fails", prefix, with({{"status", 416}}), "download failed: 416 Range Not Satisfiable",
         {"bytes=100000-", ""}},
        {"416 with an endless page starts over once", prefix, with({{"status", 416}, {"endless", true}, {"times", 1}}),
         "success", {"bytes=100000-", ""}},
        {"416 with an endless page again fails", prefix, with({{"status", 416}, {"endless", true}}),
         "download failed: 416 Range Not Satisfiable", {"bytes=100000-", ""}},
        {"a full-length partial file starts over", content, json::array(), "success", {""}},
        {"a partial file past the size starts over", content + "xyz", json::array(), "success", {""}},
        {"302 to another loopback path keeps the range", prefix, with({{"redirect", "/mirror/m.bin"}}), "success",
         {"bytes=100000-", "bytes=100000-"}},
        {"301 with a large page", prefix,
         with({{"redirect", "/mirror/m.bin"}, {"status", 301}, {"body", std::string(500000, 'x')}}), "success",
         {"bytes=100000-", "bytes=100000-"}},
        {"302 with an endless page", std::nullopt, with({{"redirect", "/mirror/m.bin"}, {"endless", true}}), "success",
         {"", ""}},
        {"307 to the mirror's full address", std::nullopt, with({{"redirect", "MIRROR"}, {"status", 307}}), "success",
         {"", ""}},
        {"302 to plain http elsewhere", std::nullopt, with({{"redirect", "http://example.invalid/m.bin"}}),
         "download failed: refusing an address that is not https: http://example.invalid/m.bin", {""}},
        {"a redirect loop ends after five hops", std::nullopt, with({{"redirect", "/models/m.bin"}}),
         "download failed: 302 Found", {"", "", "", "", "", ""}},
        {"302 without a Location", std::nullopt, with({{"status", 302}}), "download failed: 302 Found", {""}},
        {"204", std::nullopt, with({{"status", 204}}), "download failed: 204 No Content", {""}},
        {"304", prefix, with({{"status", 304}}), "download failed: 304 Not Modified", {"bytes=100000-"}, prefix},
        {"404", std::nullopt, with({{"status", 404}, {"body", "<html>not here</html>"}}), "download failed: 404 Not Found", {""}},
        {"503", prefix, with({{"status", 503}}), "download failed: 503 Service Unavailable", {"bytes=100000-"}, prefix},
        {"an oversize body", std::nullopt, with({{"body", content + "extra"}}), "m.bin: download exceeds expected size", {""}},
        {"a complete but short body", std::nullopt, with({{"body", content.substr(0, 1000)}}), incomplete, {""},
         content.substr(0, 1000)},
        {"a body shorter than announced", std::nullopt, with({{"close_after", 1000}}), "download interrupted: ", {""},
         content.substr(0, 1000)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server and scratch directory for each row, so no recorded request, rule or partial
        // file carries over from the row before.
        SingleFile f;
        json rules = c.rules;
        // The full address depends on this row's own server, so the table holds the word MIRROR
        // and the real address is filled in here, on a copy of the rules.
        for (auto& rule : rules)
            if (rule.value("redirect", "") == "MIRROR") rule["redirect"] = f.server.url("/mirror/m.bin");
        f.server.set_rules(rules);
        // Has to happen before the run, because the size of this file decides whether the first
        // request carries a Range.
        if (c.part) put_file(f.part, *c.part);
        auto r = f.run();
        if (c.error.ends_with(": "))
            EXPECT_TRUE(error_of(r).starts_with(c.error)) << error_of(r);
        else
            EXPECT_EQ(error_of(r), c.error);
        EXPECT_EQ(range_headers(f.server), c.ranges);
        if (r) {
            EXPECT_EQ(*r, f.target);
            // Compares the whole file, so a resumed download must have joined the prefix and the
            // rest with no gap or overlap.
            EXPECT_EQ(slurp(f.target), content);
            EXPECT_FALSE(fs::exists(f.part));
        } else {
            // Whatever the failure, nothing may appear under the final name, since a file there
            // would look like a finished download.
            EXPECT_FALSE(fs::exists(f.target));
            if (c.part_after) {
                // A missing partial file reads as nullopt and so differs from the expected bytes,
                // which makes this check that the file exists as well as what it holds.
                EXPECT_EQ(read_if_exists(f.part), c.part_after);
            }
        }
    }
}

// Plain http is for a server on this machine, and only for a download that began there: an
// https server elsewhere cannot send the download to a local service.
TEST(SingleFile, RedirectsFromHttpsElsewhere) {
    // With tls set, one fixture answers both on its https address and on its plain one, so a
    // redirect can move between the two schemes without a second server.
    HttpFixture server({.tls = true});
    ScratchDir dir("tls");
    EventRecorder events;
    std::atomic<bool> cancel{false};
    const std::string content = pattern_bytes(5000);
    server.write_file("models/m.bin", content);
    server.write_file("mirror/m.bin", content);
    // Names the fixture's certificate as the CA file, so the https requests pass verification and
    // only the redirect rule decides each outcome. The remaining limits keep their defaults.
    const vl::TransferLimits trust{.ca_file = server.tls_certificate().string()};
    const Artifact expected{"m.bin", sha256_hex(content), content.size()};
    struct Case {
        const char* what;
        std::string redirect;
        std::string error;
    };
    // The last two rows refuse the same plain server under two spellings, its own address and the
    // name localhost. The error quotes the address just as the redirect gave it.
    const std::vector<Case> cases = {
        {"to https on the same server", server.tls_url("/mirror/m.bin"), "success"},
        {"to plain http on loopback", server.url("/mirror/m.bin"),
         "download failed: refusing an address that is not https: " + server.url("/mirror/m.bin")},
        {"to plain http on localhost", "http://localhost:" + std::to_string(server.port()) + "/mirror/m.bin",
         "download failed: refusing an address that is not https: http://localhost:" + std::to_string(server.port()) +
             "/mirror/m.bin"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.set_rules(json::array({{{"path", "/models/m.bin"}, {"redirect", c.redirect}}}));
        // The server is shared by the rows, so earlier requests must be dropped for the count
        // below to cover this row alone.
        server.clear_requests();
        fs::path target = dir.path() / "m.bin";
        // The first row succeeds and leaves the file behind. Without this removal the refused rows
        // would find it and fail the existence check.
        fs::remove(target);
        auto r = vl::download_single_file(events, "q8_0", target, server.tls_url("/models"), expected, cancel, trust);
        EXPECT_EQ(error_of(r), c.error);
        // Two requests are the original and the followed redirect. One request shows that the
        // refusal came before the plain address was contacted.
        EXPECT_EQ(server.requests().size(), r ? 2u : 1u);
        EXPECT_EQ(fs::exists(target), r.has_value());
    }
}

// An absent artifact and an artifact with an empty digest get the same error. The empty request
// list shows that the check comes before any network traffic.
TEST(SingleFile, WithoutADigestNothingIsRequested) {
    SingleFile f;
    Artifact no_digest = f.expected();
    no_digest.sha256.clear();
    EXPECT_EQ(f.run(std::nullopt).error(), "missing artifact hash");
    EXPECT_EQ(f.run(no_digest).error(), "missing artifact hash");
    EXPECT_TRUE(f.server.requests().empty());
    EXPECT_TRUE(f.events.sent.empty());
}

TEST(SingleFile, ResumesAfterACloseAndStartsOverAfterADigestMismatch) {
    SingleFile f;
    // Stands for an installed model, which has to survive the interrupted download below and be
    // replaced only once a complete file has passed its digest.
    put_file(f.target, "the old model");
    // The rule applies once, so the first run is cut off after 1000 bytes and the second, resuming
    // at byte 1000, is answered in full.
    f.server.add_rule({{"path", "/models/m.bin"}, {"close_after", 1000}, {"times", 1}});
    EXPECT_TRUE(f.run().error().starts_with("download interrupted: "));
    EXPECT_EQ(fs::file_size(f.part), 1000u);
    EXPECT_EQ(slurp(f.target), "the old model");

    ASSERT_TRUE(f.run());
    EXPECT_EQ(range_headers(f.server), (std::vector<std::string>{"", "bytes=1000-"}));
    EXPECT_EQ(slurp(f.target), f.content);

    // The file changed on the server: a resumed download fails its digest and is not installed,
    // and the next attempt fetches the whole file again.
    const std::string changed = pattern_bytes(300000, 9);
    // Forgets the requests of the first two runs, so the Range check at the end covers only the
    // two attempts against the changed file.
    f.server.clear_requests();
    // The 200000 old bytes are joined by the last 100000 bytes of the new file. The size comes to
    // the expected 300000, so only the digest can reveal the mixture.
    put_file(f.part, f.content.substr(0, 200000));
    f.server.write_file("models/m.bin", changed);
    EXPECT_EQ(f.run().error(), "m.bin: checksum failed; retry the download");
    EXPECT_EQ(slurp(f.target), f.content);
    // The rejected file stays on disk at full length. That length is what makes the next attempt
    // start over, as a full-length partial file is not resumed.
    EXPECT_EQ(fs::file_size(f.part), 300000u);
    // From here expected() describes the new file, so the next run can succeed.
    f.content = changed;
    ASSERT_TRUE(f.run());
    EXPECT_EQ(range_headers(f.server), (std::vector<std::string>{"bytes=200000-", ""}));
    EXPECT_EQ(slurp(f.target), changed);
}

TEST(SingleFile, CancelEndsAStalledTransferAtOnce) {
    // Covers a server that sends nothing at all and one that goes silent after 1000 bytes. The
    // loop variable is a copy because the path is added to it below.
    for (json rule : {json{{"stall", true}}, json{{"stall_after", 1000}}}) {
        SCOPED_TRACE(rule.dump());
        SingleFile f;
        rule["path"] = "/models/m.bin";
        f.server.add_rule(rule);
        // Written by the second thread and read only after join(), which is what makes the plain
        // variable usable here.
        Clock::time_point cancelled_at;
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // The time is taken before the flag is set, so the measured delay covers the whole
            // reaction to it.
            cancelled_at = Clock::now();
            f.cancel = true;
        });
        auto r = f.run();
        // Taken before join(), so that waiting for the thread is not counted as part of the
        // download.
        auto ended = Clock::now();
        canceller.join();
        EXPECT_EQ(error_of(r), "download cancelled");
        EXPECT_LT(ended - cancelled_at, std::chrono::seconds(1));
        if (rule.contains("stall_after")) {
            // The bytes that arrived before the stall are kept on cancel, which lets a later
            // download resume from them.
            EXPECT_EQ(fs::file_size(f.part), 1000u);
        }
    }
}

TEST(SingleFile, ADeadServerIsAnInterruption) {
    // A transfer slower than 1024 bytes per second for one second is given up, so the stalled
    // servers below end the download without any cancel.
    const vl::TransferLimits short_limits{.connect_timeout_ms = 5000, .low_speed_bytes = 1024, .low_speed_seconds = 1};
    for (json rule : {json{{"stall", true}}, json{{"stall_after", 1000}}}) {
        SCOPED_TRACE(rule.dump());
        SingleFile f;
        rule["path"] = "/models/m.bin";
        f.server.add_rule(rule);
        auto started = Clock::now();
        auto r = f.run(f.expected(), short_limits);
        // A stall has to be reported as "interrupted", not "failed", whether or not any of the
        // body had arrived.
        EXPECT_TRUE(error_of(r).starts_with("download interrupted: ")) << error_of(r);
        // Ten seconds is more than the 5-second connect limit and the 1-second stall limit
        // together, which leaves room for a slow machine.
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    }
}

TEST(SingleFile, RefusesASelfSignedCertificate) {
    ScratchDir keys("tls");
    fs::path key = keys.path() / "key.pem", cert = keys.path() / "cert.pem";
    // Makes a fresh key and a certificate signed by that same key. -nodes leaves the key without a
    // passphrase, so the server below can start unattended. A failure here ends the test, as
    // nothing after it could work.
    ASSERT_EQ(vl::fixture::run_program("/usr/bin/openssl",
                                       {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                        "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-keyout", key.string(),
                                        "-out", cert.string()},
                                       {.stderr_mode = vl::StdioMode::null})
                  .code,
              0);
    vl::SpawnOptions options;
    options.stdin_mode = vl::StdioMode::pipe;
    options.stdout_mode = vl::StdioMode::pipe;
    options.stderr_mode = vl::StdioMode::null;
    // Port 0 lets the system choose a free port. The server prints the chosen one on its ACCEPT
    // line, which is why its stdout is a pipe.
    auto server = vl::fixture::CheckedChild::spawn(
        "/usr/bin/openssl",
        {"s_server", "-accept", "127.0.0.1:0", "-cert", cert.string(), "-key", key.string(), "-www"}, options);
    ASSERT_TRUE(server) << server.error();
    std::string line, out;
    char c;
    // Reads until the ACCEPT line is complete, newline included. On an empty string the first
    // condition is already true, so back() is never called on it.
    while (out.find("ACCEPT") == std::string::npos || out.back() != '\n') {
        // A result of 0 means the server closed its output, probably by exiting; the test then
        // stops and shows what was printed so far.
        ASSERT_EQ(::read(server->stdout_fd().get(), &c, 1), 1) << out;
        out += c;
    }
    std::string port = out.substr(out.rfind(':') + 1);
    port.pop_back();

    ScratchDir dir("https");
    EventRecorder events;
    std::atomic<bool> cancel{false};
    fs::path target = dir.path() / "m.bin";
    // The digest and size are placeholders. They only have to get past the missing-hash check,
    // since the connection must fail before any content arrives. No CA file is passed, so nothing
    // vouches for the certificate.
    auto r = vl::download_single_file(events, "q8_0", target, "https://127.0.0.1:" + port, Artifact{"m.bin", std::string(64, 'a'), 10},
                                      cancel);
    EXPECT_TRUE(error_of(r).starts_with("download failed: ")) << error_of(r);
    EXPECT_NE(error_of(r).find("certificate"), std::string::npos) << error_of(r);
    EXPECT_FALSE(fs::exists(target));
    // The handshake failure must not leave even an empty partial file.
    EXPECT_FALSE(fs::exists(dir.path() / "m.bin.part"));
}

TEST(SingleFile, Progress) {
    {
        SCOPED_TRACE("a fast download sends the final event only");
        SingleFile f;
        ASSERT_TRUE(f.run());
        EXPECT_EQ(progress_events(f.events), std::vector<json>{progress("q8_0", 300000, 300000)});
    }
    {
        // The full size is known from the artifact, yet the event takes its total from what is
        // known of the transfer. Here that is just the 100000 resumed bytes, so received ends
        // above total.
        SCOPED_TRACE("without a length the total is the resumed prefix");
        SingleFile f;
        put_file(f.part, f.content.substr(0, 100000));
        f.server.add_rule({{"no_length", true}});
        ASSERT_TRUE(f.run());
        EXPECT_EQ(progress_events(f.events), std::vector<json>{progress("q8_0", 300000, 100000)});
    }
    {
        SCOPED_TRACE("a slow resumed download counts its prefix, at most every 200 ms");
        SingleFile f;
        put_file(f.part, f.content.substr(0, 100000));
        // The remaining 200000 bytes go out as ten chunks, 60 ms apart. That is roughly 600 ms,
        // long enough for at least one event before the final one.
        f.server.add_rule({{"chunk_bytes", 20000}, {"chunk_delay_ms", 60}});
        auto started = Clock::now();
        ASSERT_TRUE(f.run());
        auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        auto events = progress_events(f.events);
        ASSERT_GE(events.size(), 2u);
        // Allows one event per full 200 ms plus the final one: a download of 650 ms may send 650 /
        // 200 + 1 = 4.
        EXPECT_LE(events.size(), static_cast<size_t>(elapsed_ms / 200 + 1));
        // Starting at the prefix length requires the first event to count the resumed bytes
        // already. Subtracting 1 in the comparison below permits equal values, so the count may
        // stand still but not fall.
        uint64_t last = 100000;
        for (auto& e : events) {
            EXPECT_EQ(e["total"], 300000);
            EXPECT_GT(e["received"].get<uint64_t>(), last - 1);
            last = e["received"];
        }
        EXPECT_EQ(events.back(), progress("q8_0", 300000, 300000));
    }
}

TEST(SingleFile, AProcessKilledMidDownloadResumesWhereItStopped) {
    SingleFile f;
    // 2 MiB in chunks of 16384 bytes is 128 chunks, about 2.5 seconds at 20 ms each. The kill at
    // 300000 bytes therefore lands well before the end.
    f.content = pattern_bytes(2 << 20, 7);
    f.server.write_file("models/m.bin", f.content);
    f.server.add_rule({{"path", "/models/m.bin"}, {"chunk_bytes", 16384}, {"chunk_delay_ms", 20}, {"times", 1}});
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child records events and watches a cancel flag of its own. The parent's recorder
        // therefore sees only the resumed download.
        EventRecorder events;
        std::atomic<bool> cancel{false};
        auto r = vl::download_single_file(events, "q8_0", f.target, f.server.url("/models"), f.expected(), cancel);
        // _exit leaves without running destructors, so the child does not tear down its copies of
        // the server and scratch directory while the parent still uses them.
        _exit(r ? 0 : 1);
    }
    auto deadline = Clock::now() + std::chrono::seconds(20);
    // The partial file may not exist yet when the first polls run. The error_code overload then
    // reports an error, which counts as size 0, where the other overload would throw.
    auto part_size = [&] {
        std::error_code ec;
        auto size = fs::file_size(f.part, ec);
        return ec ? 0 : size;
    };
    // The deadline keeps a child that never makes progress from hanging the test; the size check
    // after the kill then fails instead.
    while (part_size() < 300000 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(child, SIGKILL);
    // A status of 128 + SIGKILL proves that the child died from the signal and had not already
    // finished or failed.
    ASSERT_EQ(vl::fixture::wait_forked(child, "downloading child", {SIGKILL}), 128 + SIGKILL);
    uint64_t kept = fs::file_size(f.part);
    // These two bounds make sure there is something to resume and something left to fetch, without
    // which the rest would prove nothing.
    ASSERT_GE(kept, 300000u);
    ASSERT_LT(kept, f.content.size());
    // The bytes on disk at the kill must be an exact prefix of the file, because the resumed
    // download builds on them unchanged.
    EXPECT_EQ(slurp(f.part), f.content.substr(0, kept));

    ASSERT_TRUE(f.run());
    // The first entry is the child's request, recorded by the parent's fixture. The second has to
    // ask for exactly the byte after the last one kept.
    EXPECT_EQ(range_headers(f.server), (std::vector<std::string>{"", "bytes=" + std::to_string(kept) + "-"}));
    EXPECT_EQ(progress_events(f.events).back(), progress("q8_0", f.content.size(), f.content.size()));
    EXPECT_TRUE(vl::verify_artifact({f.expected()}, f.target.parent_path(), true));
}

namespace {

// A set of files under /pack; each test puts what it needs on the server and on disk.
struct FileSet {
    HttpFixture server;
    ScratchDir dir{"set"};
    EventRecorder events;
    std::atomic<bool> cancel{false};
    // Not created here, so the tests also show that the download makes it.
    fs::path folder = dir.path() / "models" / "pack";
    std::vector<Artifact> artifacts;

    // Puts a file on the server and appends it to the list that run() downloads, so the order of
    // these calls is the order of the requests. The name may hold a subfolder.
    void serve(const std::string& name, const std::string& content) {
        server.write_file("pack/" + name, content);
        artifacts.push_back({name, sha256_hex(content), content.size()});
    }
    // nullopt means that no digests are checked. A list, even an empty one, means that each
    // downloaded file must be found in it.
    vl::Result<fs::path> run(std::optional<std::span<const Artifact>> digests) {
        auto items = vl::download_items(artifacts);
        return vl::download_artifacts(events, folder, "vibevoice", server.url("/pack"), items, cancel, digests);
    }
    // Uses the artifacts as their own digest list, so each fetched file is checked against the
    // content it was served with.
    vl::Result<fs::path> run() { return run(artifacts); }
};

}  // namespace

TEST(FileSet, FetchesWhatIsMissingAndSkipsWhatIsComplete) {
    FileSet s;
    const std::string a = pattern_bytes(40000, 1), b = pattern_bytes(50000, 2), c = pattern_bytes(60000, 3),
                      d = pattern_bytes(7000, 4);
    s.serve("a.bin", a);
    s.serve("b.bin", b);
    s.serve("c.bin", c);
    s.serve("sub/d.json", d);
    s.serve("empty.txt", "");
    // The four starting states: a.bin is complete and skipped, b.bin resumes at byte 1234, c.bin
    // has the wrong size and is fetched whole, and the other files are absent.
    put_file(s.folder / "a.bin", a);
    put_file(s.folder / "b.bin.part", b.substr(0, 1234));
    put_file(s.folder / "c.bin", "an older, shorter c");

    auto r = s.run();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, s.folder);
    std::vector<std::string> paths;
    // Joins path and Range, with "-" for none, so one comparison checks which files were
    // requested, in what order and from which byte.
    for (auto& req : s.server.requests()) paths.push_back(req.path + " " + req.header("Range").value_or("-"));
    EXPECT_EQ(paths, (std::vector<std::string>{"/pack/b.bin bytes=1234-", "/pack/c.bin -", "/pack/sub/d.json -",
                                                "/pack/empty.txt -"}));
    EXPECT_TRUE(vl::verify_artifact(s.artifacts, s.folder, true));
    for (auto& entry : fs::recursive_directory_iterator(s.folder))
        EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
    // The total of 157000 counts the skipped a.bin and the resumed part of b.bin too, not just the
    // bytes sent; empty.txt adds nothing.
    const uint64_t total = 40000 + 50000 + 60000 + 7000;
    EXPECT_EQ(progress_events(s.events), std::vector<json>{progress("vibevoice", total, total)});

    // Everything complete: no request, one final event.
    s.server.clear_requests();
    s.events.sent.clear();
    ASSERT_TRUE(s.run());
    EXPECT_TRUE(s.server.requests().empty());
    EXPECT_EQ(progress_events(s.events), std::vector<json>{progress("vibevoice", total, total)});
}

// The digest list is empty here too, but with no file to look up that is no error.
TEST(FileSet, AnEmptyListCreatesTheFolderAndSendsOneEvent) {
    FileSet s;
    ASSERT_TRUE(s.run());
    EXPECT_TRUE(fs::is_directory(s.folder));
    EXPECT_TRUE(s.server.requests().empty());
    EXPECT_EQ(progress_events(s.events), std::vector<json>{progress("vibevoice", 0, 0)});
}

TEST(FileSet, FailuresNameTheFile) {
    const std::string a = pattern_bytes(50000, 5);
    const std::string wrong_digest(64, '0');
    struct Case {
        const char* what;
        json rules;
        std::vector<Artifact> items;
        std::optional<std::vector<Artifact>> digests;
        std::string error;  // a prefix when it ends in ": "
        size_t requests;
        // Left at nullopt the partial file is not checked. Otherwise it is the size expected for
        // the first item's partial file.
        std::optional<uint64_t> part_size = std::nullopt;
    };
    const Artifact good{"a.bin", vl::testing::sha256_hex(a), a.size()};
    // The two bad names come after a good item and still allow no request, so the whole list is
    // checked before the first download. A missing digest is noticed only after the transfer: one
    // request is made and all 50000 bytes stay in the partial file. The single-file download
    // differs, as it refuses before any request.
    const std::vector<Case> cases = {
        {"404", json::array({{{"status", 404}}}), {good}, std::vector{good}, "downloading a.bin: 404 Not Found", 1},
        {"204", json::array({{{"status", 204}}}), {good}, std::nullopt, "downloading a.bin: 204 No Content", 1},
        {"a close mid-body", json::array({{{"close_after", 1000}}}), {good}, std::vector{good}, "a.bin interrupted: ", 1,
         1000},
        {"a short body", json::array({{{"body", "0123456789"}}}), {good}, std::nullopt,
         "a.bin: got 10 bytes, expected 50000. Try the download again; it resumes where it stopped", 1, 10},
        {"an oversize body", json::array({{{"body", a + "!"}}}), {good}, std::nullopt,
         "a.bin: download exceeds expected size", 1},
        {"a wrong digest", json::array(), {good}, std::vector<Artifact>{{"a.bin", wrong_digest, a.size()}},
         "a.bin: checksum failed; retry the download", 1, a.size()},
        {"no digest for the name", json::array(), {good}, std::vector<Artifact>{{"b.bin", good.sha256, a.size()}},
         "missing artifact hash", 1, a.size()},
        {"an empty digest list", json::array(), {good}, std::vector<Artifact>{}, "missing artifact hash", 1, a.size()},
        {"a name outside the folder", json::array(), {good, {"../escape.bin", "", 1}}, std::nullopt,
         "invalid artifact path", 0},
        {"a drive name", json::array(), {good, {"C:x", "", 1}}, std::nullopt, "invalid artifact path", 0},
        {"a 0-byte item with a byte", json::array({{{"body", "x"}}}), {{"zero", sha256_hex(""), 0}}, std::nullopt,
         "zero: download exceeds expected size", 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        FileSet s;
        s.server.write_file("pack/a.bin", a);
        // These rules carry no path, so they also answer for the item "zero", which is never
        // placed on the server.
        s.server.set_rules(c.rules);
        s.artifacts = c.items;
        auto r = c.digests ? s.run(std::span<const Artifact>(*c.digests)) : s.run(std::nullopt);
        std::string error = error_of(r);
        if (c.error.ends_with(": "))
            EXPECT_TRUE(error.starts_with(c.error)) << error;
        else
            EXPECT_EQ(error, c.error);
        EXPECT_EQ(s.server.requests().size(), c.requests);
        EXPECT_FALSE(fs::exists(s.folder / "a.bin"));
        if (c.part_size) {
            EXPECT_EQ(fs::file_size(s.folder / (c.items[0].name + ".part")), *c.part_size);
        }
        // Even the rows that receive the whole body send no event, so a final progress event is a
        // sign of success.
        EXPECT_TRUE(s.events.sent.empty());
    }
}

TEST(FileSet, CancelBeforeAFileSendsNoRequest) {
    FileSet s;
    s.serve("a.bin", pattern_bytes(100));
    // Set before the run, so the flag has to be looked at before the first request and not only
    // during a transfer.
    s.cancel = true;
    EXPECT_EQ(error_of(s.run()), "download cancelled");
    EXPECT_TRUE(s.server.requests().empty());
}

TEST(FileSet, ProgressCountsFinishedFilesAndTheResumedPrefix) {
    FileSet s;
    const std::string a = pattern_bytes(100000, 1), b = pattern_bytes(200000, 2);
    s.serve("a.bin", a);
    s.serve("b.bin", b);
    put_file(s.folder / "a.bin", a);
    put_file(s.folder / "b.bin.part", b.substr(0, 50000));
    // The missing 150000 bytes of b.bin go out in six chunks, 80 ms apart, which leaves time for
    // an event before the final one.
    s.server.add_rule({{"chunk_bytes", 25000}, {"chunk_delay_ms", 80}});
    ASSERT_TRUE(s.run());
    auto events = progress_events(s.events);
    ASSERT_GE(events.size(), 2u);
    // The first event already counts a.bin and b.bin's resumed prefix.
    EXPECT_GT(events.front()["received"].get<uint64_t>(), 150000u);
    for (auto& e : events) EXPECT_EQ(e["total"], 300000);
    EXPECT_EQ(events.back(), progress("vibevoice", 300000, 300000));
}
