// The service base address and the update check, against the loopback fixture server.
#include <gtest/gtest.h>

#include <cstdlib>

#include "telemetry/service_http.h"
#include "telemetry/update_check.h"
#include "test_support.h"
#include "tests/fixtures/http/http_fixture.h"

using vl::testing::HttpFixture;
using nlohmann::json;
using telemetry_test::BaseGuard;

namespace {

// Passed as the running version in the comparisons, so "0.14.1" in a manifest is the equal case
// and "0.14.10" is a newer one.
constexpr const char* running = "0.14.1";

// Builds a rule list with a single rule. The prefix "/" covers whatever path the update check asks
// for, so tests can check the requested path separately.
json answer(const std::string& body, int status = 200) {
    return json::array({{{"prefix", "/"}, {"status", status}, {"body", body}}});
}

}  // namespace

// The variable is taken exactly as it stands: spaces and a trailing slash stay, and an empty value
// counts as set. The byte 0xFF cannot occur in UTF-8, so that value is ignored and the built-in
// address is used.
TEST(ApiBase, EnvironmentOrBuiltIn) {
    unsetenv("OLVENMARK_API_BASE");
    EXPECT_EQ(vl::api_base_url(), "https://api.olvenmark.com");
    {
        BaseGuard base(" http://x/ ");
        EXPECT_EQ(vl::api_base_url(), " http://x/ ");
    }
    {
        BaseGuard base("");
        EXPECT_EQ(vl::api_base_url(), "");
    }
    {
        BaseGuard base("https://bad\xff");
        EXPECT_EQ(vl::api_base_url(), "https://api.olvenmark.com");
    }
}

TEST(ParseVersion, Table) {
    struct Case {
        const char* text;
        std::optional<vl::Version> expected;
    };
    const Case cases[] = {
        {"0.14.1", vl::Version{0, 14, 1}},
        {" 0.15.0\n", vl::Version{0, 15, 0}},
        {"\u00a00.15.0\u3000", vl::Version{0, 15, 0}},
        {"+1.+2.+3", vl::Version{1, 2, 3}},
        {"007.0.00", vl::Version{7, 0, 0}},
        {"18446744073709551615.0.0", vl::Version{UINT64_MAX, 0, 0}},
        {"18446744073709551616.0.0", std::nullopt},
        {"v0.15.0", std::nullopt},
        {"0.15", std::nullopt},
        {"0.15.0.0", std::nullopt},
        {"0.15.0.", std::nullopt},
        {"0.15.0-beta", std::nullopt},
        {"", std::nullopt},
        {"0. 15.0", std::nullopt},
        {"0.-1.0", std::nullopt},
        {"0.++1.0", std::nullopt},
        {"0..0", std::nullopt},
        {"+.1.1", std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vl::parse_version(c.text), c.expected);
    }
    // As text "0.14.10" would sort before "0.14.9", because '1' is less than '9'. The parts must
    // be compared as numbers, 10 against 9.
    EXPECT_GT(*vl::parse_version("0.14.10"), *vl::parse_version("0.14.9"));
}

TEST(UpdateManifest, StrictReading) {
    // Unknown members are skipped, even when they repeat, have odd types or contain a nested
    // "latest". Names match by exact spelling, so "MinSupported" and "min_supported" count as
    // unknown and their wrong types do no harm.
    auto ok = vl::parse_update_manifest(
        R"( {"extra":[1,{"latest":5}],"latest":"0.15.0","url":null,"MinSupported":3,"min_supported":[],"notes":"n","minSupported":"1.0.0","extra":2} )");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->latest, "0.15.0");
    // A null member reads the same as one that is absent.
    EXPECT_FALSE(ok->url);
    EXPECT_EQ(ok->notes, "n");
    EXPECT_EQ(ok->min_supported, "1.0.0");

    // The whole text must be one object and nothing else, so other JSON values, trailing text, a
    // byte order mark and a missing brace are refused. A known member may appear once only, even
    // if both values are null, and must be a string or null.
    const char* bad[] = {
        "", "   ", "not json", "\"0.15.0\"", "null", "[]", "42",
        R"({"latest":"a","latest":"b"})", R"({"latest":null,"latest":null})", R"({"latest":1})",
        R"({"url":true})", R"({"notes":{}})", R"({"minSupported":[]})", R"({"latest":"a"} x)",
        R"({"latest":"a"}{})", "\xEF\xBB\xBF{}", R"({"latest":"a")",
    };
    for (const char* body : bad) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(vl::parse_update_manifest(body));
    }
    auto dup = vl::parse_update_manifest(R"({"latest":"a","latest":"b"})");
    EXPECT_NE(dup.error().find("duplicate field `latest`"), std::string::npos);
}

TEST(UpdateCheck, ComparesVersions) {
    struct Case {
        json manifest;
        bool available;
        bool required;
    };
    // The two flags are independent: "minSupported" alone can require an update while none is
    // available. Both comparisons are strict, so a value equal to 0.14.1 sets neither. A version
    // that does not parse, such as "v0.15.0" or one with an overflowing part, leaves its flag
    // false and is not an error.
    const Case cases[] = {
        {json::object(), false, false},
        {{{"latest", "0.15.0"}}, true, false},
        {{{"latest", "0.14.1"}}, false, false},
        {{{"latest", "0.14.10"}}, true, false},
        {{{"latest", " 0.15.0\n"}}, true, false},
        {{{"latest", "v0.15.0"}}, false, false},
        {{{"latest", "0.15.0-beta"}}, false, false},
        {{{"latest", ""}}, false, false},
        {{{"latest", "99999999999999999999.0.0"}}, false, false},
        {{{"minSupported", "0.15.0"}}, false, true},
        {{{"minSupported", "0.14.1"}}, false, false},
        {{{"minSupported", "0.14.0"}}, false, false},
        {{{"minSupported", nullptr}}, false, false},
        {{{"minSupported", "soon"}}, false, false},
        {{{"latest", nullptr}, {"minSupported", "1.0.0"}}, false, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.manifest.dump());
        // Each manifest goes through the real parser rather than being filled in by hand, so the
        // null rows also test how null reaches the comparison.
        auto manifest = vl::parse_update_manifest(c.manifest.dump());
        ASSERT_TRUE(manifest);
        auto info = vl::compare_with_running(*manifest, running);
        EXPECT_EQ(info.update_available, c.available);
        EXPECT_EQ(info.update_required, c.required);
        EXPECT_EQ(info.latest, manifest->latest);  // passed on unchanged
    }
    // A running version that does not parse gives both flags false.
    auto m = vl::parse_update_manifest(R"({"latest":"9.0.0","minSupported":"9.0.0"})");
    auto info = vl::compare_with_running(*m, "0.15.0-beta.1");
    EXPECT_FALSE(info.update_available);
    EXPECT_FALSE(info.update_required);
}

TEST(UpdateCheck, AsksTheServiceAndAnswersUpdateInfo) {
    HttpFixture server({.rules = answer(R"({"latest":"0.15.0","url":"https://x/dl","notes":"","other":{"a":[1]}})")});
    BaseGuard base(server.base_url());
    auto info = vl::check_updates(running);
    ASSERT_TRUE(info) << info.error();
    // The output keeps its own member order, which is not alphabetical, so the text is compared as
    // a whole.
    EXPECT_EQ(vl::update_info_json(*info).dump(),
              R"({"latest":"0.15.0","url":"https://x/dl","notes":"","updateAvailable":true,"updateRequired":false})");

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/api/updates/velloran?platform=linux");
    EXPECT_TRUE(seen[0].body.empty());
    // The request may carry no header besides these two. A User-Agent, for example, would fail the
    // test.
    for (auto& [name, value] : seen[0].headers) {
        EXPECT_TRUE(name == "Host" || name == "Accept") << "unexpected header " << name << ": " << value;
    }

    // With an empty manifest the three text members are still present, as null, instead of being
    // left out.
    auto empty = vl::parse_update_manifest("{}");
    EXPECT_EQ(vl::update_info_json(vl::compare_with_running(*empty, running)).dump(),
              R"({"latest":null,"url":null,"notes":null,"updateAvailable":false,"updateRequired":false})");
}

// The path is appended to the base as plain text with no tidying of slashes. "/svc" gives
// "/svc/api/...", and a base that ends in "/" gives a target starting with "//api".
TEST(UpdateCheck, BaseAddressIsConcatenated) {
    HttpFixture server({.rules = answer("{}")});
    {
        BaseGuard base(server.url("/svc"));
        ASSERT_TRUE(vl::check_updates(running));
    }
    {
        BaseGuard base(server.url("/"));
        ASSERT_TRUE(vl::check_updates(running));
    }
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/svc/api/updates/velloran?platform=linux");
    EXPECT_EQ(seen[1].target, "//api/updates/velloran?platform=linux");
}

TEST(UpdateCheck, Failures) {
    HttpFixture server;
    BaseGuard base(server.base_url());
    struct Case {
        json rules;
        std::string error;
    };
    // The status is judged before the body, so the 404 row fails although its body is a valid
    // manifest. The messages name api.olvenmark.com even though the requests go to the fixture, so
    // that name does not follow the base address.
    const Case cases[] = {
        {answer("{\"latest\":\"9.9.9\"}", 404), "update check failed (404 Not Found)"},
        {answer("oops", 500), "update check failed (500 Internal Server Error)"},
        {answer("<html>not json</html>"), "unexpected response from api.olvenmark.com: "},
        {answer("\"0.15.0\""), "unexpected response from api.olvenmark.com: "},
        {answer(R"({"latest":"1.0.0","latest":"2.0.0"})"),
         "unexpected response from api.olvenmark.com: duplicate field `latest`"},
        {answer(R"({"latest":15})"), "unexpected response from api.olvenmark.com: "},
        {answer(R"({"latest":"1.0.0"} trailing)"), "unexpected response from api.olvenmark.com: "},
        {json::array({{{"prefix", "/"}, {"body", "{\"latest\":\"1.0.0\"}"}, {"close_after", 5}}}),
         "unexpected response from api.olvenmark.com: "},
        // A body that never ends is cut at 1 MiB instead of filling the memory.
        {json::array({{{"prefix", "/"}, {"endless", true}}}),
         "unexpected response from api.olvenmark.com: the answer is longer than 1048576 bytes"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.rules.dump());
        server.set_rules(c.rules);
        auto r = vl::check_updates(running);
        ASSERT_FALSE(r);
        // Only the beginning is compared, because several rows leave the detail after the colon
        // open.
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
}

TEST(UpdateCheck, NoResponse) {
    // Whether the address is unusable, refused by rule or simply dead, the caller gets the same
    // opening words, so it needs no separate handling for these cases.
    const std::string addresses[] = {
        "",                                    // not an absolute address: nothing is sent
        telemetry_test::unreachable_base(),    // nobody listens
        "http://example.invalid",              // plain http off the machine is refused
        "ftp://127.0.0.1:1",
    };
    for (auto& address : addresses) {
        SCOPED_TRACE(address);
        BaseGuard base(address);
        auto r = vl::check_updates(running);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("could not reach api.olvenmark.com: ")) << r.error();
    }
}

TEST(UpdateCheck, StalledServiceTimesOutAsNoResponse) {
    HttpFixture server({.rules = json::array({{{"prefix", "/"}, {"stall", true}}})});
    BaseGuard base(server.base_url());
    // The check's own time-out ends it; the message is the one for no response.
    vl::ServiceRequest request{.url = server.url("/api/updates/velloran"), .timeout_ms = 200};
    auto response = vl::service_request(request);
    // Status 0 means that no HTTP answer came, so a caller can tell this apart from an answer with
    // an error status. The reason is in `error`.
    EXPECT_EQ(response.status, 0);
    EXPECT_FALSE(response.error.empty());
}

TEST(OpenUpdateUrl, OnlyHttps) {
    std::vector<std::string> opened;
    // Records the address before it decides to fail, so `opened` shows each address that was
    // handed over, including the one whose opening fails.
    auto opener = [&](const std::string& url) -> vl::Result<> {
        opened.push_back(url);
        if (url.find("broken") != std::string::npos) return vl::fail("no browser");
        return {};
    };
    for (const char* url : {"http://x.com", "HTTPS://x.com", "https:/", "", "javascript:alert(1)"}) {
        auto r = vl::open_update_url(url, opener);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error(), "refusing to open a non-https url");
    }
    // Only the prefix is tested, so an address with nothing after it still goes to the opener.
    EXPECT_TRUE(vl::open_update_url("https://", opener));
    EXPECT_EQ(vl::open_update_url("https://broken", opener).error(), "could not open the browser: no browser");
    EXPECT_EQ(opened, (std::vector<std::string>{"https://", "https://broken"}));
}
