// The application configuration: the perfect-hash lookup with the shipped table's vectors,
// the embedding build step on the test pages, the permission table and URL scope, and the
// window records.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "config/app_context.h"
#include "config/assets.h"
#include "config/permissions.h"
#include "tests/fixtures/process/checked_child.h"

namespace vl {
// Declared by hand, so it must match the definition that is linked in; a different name or
// namespace fails only at link time.
AssetSet test_page_assets();
}

namespace {

using vl::AssetTable;

// One pair per bucket: the first hash picks the bucket, and its pair shifts the second hash to a
// slot.
const std::pair<uint32_t, uint32_t> shipped_displacements[] = {{0, 0}, {0, 13}, {13, 9}};
// Gives one entry a span that is not empty. The byte's value does not matter, as the lookups are
// compared by address.
const unsigned char no_data[] = {0};
// The shipped pages' table by slot; slots 2 and 13 hold files the pages never request.
const std::pair<std::string_view, std::span<const unsigned char>> shipped_entries[] = {
    {"/assets/index-mKfU1Nka.css", {}},    {"/assets/window-DAs-subV.js", {}},   {"(non-page)", {}},
    {"/assets/overlay-TlS_YK4l.css", {}},  {"/assets/indicator-BUZKIT61.css", {}}, {"/index.html", no_data},
    {"/overlay.html", {}},                 {"/assets/style-BazsYdUB.js", {}},    {"/assets/indicator-UGPM2BLZ.js", {}},
    {"/assets/each-BALaD4oC.js", {}},      {"/indicator.html", {}},              {"/assets/index-Dc_754np.js", {}},
    {"/assets/overlay-BYpVX6Ty.js", {}},   {"(non-page 2)", {}},                 {"/assets/overlay-DeECUKQq.css", {}},
};
// The displacements, the order of the entries and the key belong together: changing one of them
// alone sends paths to wrong slots.
const AssetTable shipped{shipped_displacements, shipped_entries, 0xe1b435a9f095e808ULL};

TEST(AssetLookup, EveryShippedPathLandsInItsSlot) {
    for (size_t slot = 0; slot < std::size(shipped_entries); ++slot) {
        auto path = shipped_entries[slot].first;
        // Placeholder names only keep the later entries at their slot numbers and do not hash to
        // their own.
        if (path.starts_with("(")) continue;
        EXPECT_EQ(vl::phf_slot(path, shipped.key, shipped.displacements, 15), slot) << path;
        // Compares addresses: the lookup must return the value stored in the table, and several
        // entries have equal, empty values.
        EXPECT_EQ(shipped.find(path), &shipped_entries[slot].second) << path;
    }
    // The steps for one path: the upper half of `h1` modulo 3 gives bucket 1, whose pair is {0,
    // 13}. Then 13 plus the lower half of `h2`, modulo 15, gives 5, the slot of this page. The sum
    // is taken in 32 bits and may wrap before the modulo.
    auto [h1, h2] = vl::siphash13_128(0, shipped.key, "/index.html");
    EXPECT_EQ((h1 >> 32) % 3, 1u);
    EXPECT_EQ((13u + uint32_t(h2)) % 15, 5u);
}

TEST(AssetLookup, OtherSpellingsAreNotFound) {
    // A perfect hash sends every string to some slot, so the lookup has to compare the stored path
    // too. The comparison is exact: case, a missing leading slash and a trailing slash all count.
    for (auto path : {"/Index.html", "/index.htm", "index.html", "", "/index.html/"})
        EXPECT_EQ(shipped.find(path), nullptr) << path;
    // With no displacements and no entries there is nothing to take a modulo by, yet the answer
    // must be a plain null.
    AssetTable empty{};
    EXPECT_EQ(empty.find("/index.html"), nullptr);
}

TEST(AssetLookup, PageHashTableOfTheShippedPages) {
    // A single pair means a single bucket, as any number modulo 1 is 0; it alone spreads the three
    // pages over three slots.
    const std::pair<uint32_t, uint32_t> displacements[] = {{2, 0}};
    const std::pair<std::string_view, std::span<const vl::ScriptHash>> entries[] = {
        {"/index.html", {}}, {"/overlay.html", {}}, {"/indicator.html", {}}};
    vl::PageHashTable pages{displacements, entries, 0x3a55cde48e4e284eULL};
    for (size_t slot = 0; slot < 3; ++slot) EXPECT_EQ(pages.find(entries[slot].first), &entries[slot].second);
}

std::string read_source(const std::string& relative) {
    // Binary mode keeps the bytes as they are for the comparison with the embedded files. A file
    // that cannot be opened reads as an empty string.
    std::ifstream in(std::string(VELLORAN_SOURCE_DIR) + "/" + relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sha256_base64(const std::string& relative) {
    // Hashes with outside tools, so the expected value does not come from the code under test. The
    // single quotes allow spaces in the source path, and `-w0` stops `base64` from breaking lines
    // or ending with one.
    std::string command = "openssl dgst -sha256 -binary '" + std::string(VELLORAN_SOURCE_DIR) + "/" + relative +
                          "' | base64 -w0";
    return vl::fixture::run_shell(command).out;
}

TEST(EmbeddedPages, BuildStepStoresEveryFileWithScriptHashes) {
    vl::AssetSet assets = vl::test_page_assets();
    const char* files[] = {"index.html", "overlay.html", "indicator.html", "assets/test.css",
                           "assets/main-test.js", "assets/floating-test.js", "assets/events-test.js"};
    // The count catches extra files, which the loop over the expected names would not notice.
    EXPECT_EQ(assets.list().size(), std::size(files));
    for (const char* file : files) {
        auto bytes = assets.get(std::string("/") + file);
        // Stops here on a missing file, because the next line dereferences the optional.
        ASSERT_TRUE(bytes.has_value()) << file;
        EXPECT_EQ(*bytes, read_source(std::string("tests/webhost/pages/") + file)) << file;
    }
    EXPECT_FALSE(assets.get("/missing.js").has_value());

    // The scripts in path order, each "'sha256-<base64>'"; the pages add none of their own.
    std::vector<std::string> expected;
    for (const char* js : {"assets/events-test.js", "assets/floating-test.js", "assets/main-test.js"})
        expected.push_back("'sha256-" + sha256_base64(std::string("tests/webhost/pages/") + js) + "'");
    // The last name is not an embedded page and still gets the full list: the script hashes are
    // shared by all pages, and a page would only add to them.
    for (const char* page : {"/index.html", "/overlay.html", "/indicator.html", "/not-a-page.html"}) {
        std::vector<std::string> got;
        for (const auto& hash : assets.script_hashes(page)) {
            EXPECT_EQ(hash.kind, vl::HashKind::script);
            // 53 = 1 quote + 7 for "sha256-" + 44 base64 characters for 32 bytes + 1 quote.
            EXPECT_EQ(hash.text.size(), 53u);
            got.emplace_back(hash.text);
        }
        // Compares the order too, so the build step has to list the scripts sorted by path.
        EXPECT_EQ(got, expected) << page;
    }
}

TEST(EmbeddedPages, ApplicationPagesHaveTheThreePages) {
    vl::AssetSet assets = vl::embedded_assets();
    for (const char* page : {"/index.html", "/overlay.html", "/indicator.html"})
        EXPECT_TRUE(assets.get(page).has_value()) << page;
}

TEST(EmbeddedPages, BrokenStreamIsNotFound) {
    vl::AssetSet assets = vl::test_page_assets();
    // `files()` gives the stored, still compressed bytes, where `get` would give the unpacked
    // page.
    auto stream = assets.files().find("/index.html");
    ASSERT_NE(stream, nullptr);
    // Works on copies, so the embedded stream stays whole. Half a stream, a stream with one byte
    // after its end and no bytes at all must each give nothing, not a partial page.
    std::vector<unsigned char> cut(stream->begin(), stream->begin() + stream->size() / 2);
    EXPECT_FALSE(vl::brotli_decompress(cut, 0).has_value());
    std::vector<unsigned char> extra(stream->begin(), stream->end());
    extra.push_back(0);
    EXPECT_FALSE(vl::brotli_decompress(extra, 0).has_value());
    EXPECT_FALSE(vl::brotli_decompress({}, 0).has_value());
}

TEST(Permissions, TableGrantsNinetyEightFacilityCommandsToTheThreeWindows) {
    auto table = vl::build_permission_table();
    // The exact count makes any added or dropped grant show up here and forces a deliberate change
    // of this number.
    EXPECT_EQ(table.allowed.size(), 98u);
    EXPECT_TRUE(table.denied.empty());
    // `at` throws for a command that is not in the table, which fails the test instead of quietly
    // adding an empty entry.
    EXPECT_EQ(table.allowed.at("plugin:window|outer_size").size(), 2u);
    EXPECT_EQ(table.allowed.at("plugin:window|primary_monitor").size(), 2u);
    // The grant refers to its URL scope by number; the link opener test follows that reference
    // through `check_url_scope`.
    EXPECT_EQ(table.allowed.at("plugin:opener|open_url").front().scope, std::optional<uint64_t>(1));
}

TEST(Permissions, PageCommandsPerWindow) {
    auto table = vl::build_permission_table();
    // A command passes only with the right window and a local page: the same `set_position` is
    // allowed to the overlay but refused to an unknown label, and refused when `local` is false.
    // Facility commands and the application's own go through the same check.
    struct Case {
        const char* command;
        const char* window;
        bool local;
        bool allowed;
    } cases[] = {
        {"plugin:window|set_position", "overlay", true, true},
        {"plugin:window|start_dragging", "main", true, true},
        {"plugin:window|start_dragging", "indicator", true, true},
        {"plugin:window|close", "main", true, false},
        {"plugin:window|hide", "overlay", true, false},
        {"plugin:window|set_size", "main", true, false},
        {"plugin:window|set_position", "elsewhere", true, false},
        {"plugin:window|set_position", "main", false, false},
        {"plugin:event|emit_to", "main", true, true},
        {"plugin:dialog|open", "main", true, true},
        {"start_listening", "main", true, true},
        {"start_listening", "main", false, false},
        {"set_overlay_visible", "overlay", true, true},
        {"set_overlay_click_through", "overlay", true, true},
        {"library_delete_session", "overlay", true, false},
        {"set_overlay_visible", "indicator", true, false},
        {"get_settings", "unknown-window", true, false},
    };
    for (const auto& c : cases) {
        auto result = vl::check_page_command(table, c.command, c.window, c.local);
        EXPECT_EQ(result.has_value(), c.allowed) << c.command << " from " << c.window;
        if (!result) {
            // The text names the command but not the window, so the message above adds the window
            // for whoever reads a failure.
            EXPECT_EQ(result.error(), std::string("Command ") + c.command + " not allowed by ACL");
        }
    }
}

TEST(Permissions, PageEventsGoOnlyWhereThePagesSendThem) {
    auto table = vl::build_permission_table();
    // `target` is the receiving window; an empty one means a broadcast, which the refusal calls
    // "every window". Sender, event and target are judged together: `subtitle:update` passes from
    // main to the overlay, but not from the overlay to itself or from main to everyone.
    struct Case {
        const char* window;
        const char* event;
        std::optional<std::string_view> target;
        const char* refusal;  // nullptr: allowed
    } cases[] = {
        {"main", "subtitle:update", "overlay", nullptr},
        {"main", "subtitle:font", "overlay", nullptr},
        {"main", "subtitle:update", "indicator", "Event subtitle:update to indicator not allowed by ACL"},
        {"main", "subtitle:update", std::nullopt, "Event subtitle:update to every window not allowed by ACL"},
        {"overlay", "subtitle:update", "overlay", "Event subtitle:update to overlay not allowed by ACL"},
        {"indicator", "stt:session-crashed", std::nullopt, "Event stt:session-crashed to every window not allowed by ACL"},
        {"overlay", "session:start", "main", "Event session:start to main not allowed by ACL"},
        {"main", "stt:text", "main", "Event stt:text to main not allowed by ACL"},
    };
    for (const auto& c : cases) {
        auto result = vl::check_page_event(table, c.window, c.event, c.target);
        EXPECT_EQ(result.has_value(), c.refusal == nullptr) << c.window << " " << c.event;
        // Both conditions are needed: `error()` is for refusals only, and comparing with a null
        // `refusal` would read through a null pointer.
        if (!result && c.refusal) EXPECT_EQ(result.error(), c.refusal);
    }
}

TEST(Permissions, LinkOpenerScope) {
    auto table = vl::build_permission_table();
    auto grants = vl::matching_grants(table, "plugin:opener|open_url", "main", "main", true);
    // The URLs below are judged against these grants, so exactly one has to match first.
    ASSERT_EQ(grants.size(), 1u);
    for (auto url : {"https://olvenmark.com", "https://olvenmark.com/", "https://olvenmark.com/download?x=1"})
        EXPECT_TRUE(vl::check_url_scope(table, grants, url).has_value()) << url;
    // Each one differs from an allowed address in a single respect: another scheme, a host that
    // merely begins with the allowed name, another host, a local file, or capitals in the scheme.
    // A bare prefix comparison would let the longer hosts through, so the host has to end where
    // the pattern's does.
    for (auto url : {"http://olvenmark.com/", "https://olvenmark.com.evil.example/", "https://example.com/",
                     "file:///etc/passwd", "https://olvenmark.comx", "HTTPS://olvenmark.com/"}) {
        auto result = vl::check_url_scope(table, grants, url);
        ASSERT_FALSE(result.has_value()) << url;
        EXPECT_EQ(result.error(), std::string("Not allowed to open url ") + url);
    }
    // The scope comes from the grants: with none, even an allowed address is refused.
    EXPECT_FALSE(vl::check_url_scope(table, {}, "https://olvenmark.com/").has_value());
}

TEST(Permissions, GlobMatching) {
    // A star takes any number of characters, including none, and the whole text has to be used up.
    // For `x*y*z` on `xyyz` the first star takes nothing and the second takes the other `y`;
    // `abcd` fails on `a*c` because `d` is left over.
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {{"main", "main", true},   {"main", "mains", false}, {"*", "", true},
                 {"a*c", "abbc", true},    {"a*c", "abcd", false},   {"*b*", "abc", true},
                 {"a**", "a", true},       {"x*y*z", "xyyz", true}, {"x*y*z", "xzy", false}};
    for (const auto& c : cases) EXPECT_EQ(vl::glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST(AppContext, IdentityWindowsAndPolicy) {
    // Uses the test pages, whose three scripts give the three hashes counted in the policy below.
    auto built = vl::build_app_context_on_large_stack(vl::test_page_assets());
    ASSERT_TRUE(built.has_value()) << built.error();
    const auto& context = *built;
    EXPECT_EQ(context.product_name, "Velloran");
    EXPECT_EQ(context.identifier, "com.olvenmark.stt");
    EXPECT_EQ(vl::format_semver(context.package_info.version), "0.14.1");
    EXPECT_EQ(context.package_info.version.minor, 14u);
    EXPECT_EQ(context.package_info.description, "Velloran \u2014 local speech-to-text");
    // Has to stop the test on a mismatch, as `windows[0]` is read next. The main window is
    // expected first; the others are found by label.
    ASSERT_EQ(context.windows.size(), 3u);
    const auto& main = context.windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.page, "index.html");
    EXPECT_EQ(std::pair(main.width, main.height), std::pair(1100.0, 720.0));
    EXPECT_EQ(main.min_size, std::optional(std::pair(840.0, 560.0)));
    EXPECT_TRUE(main.decorations && main.focusable && main.maximizable && !main.transparent);
    const auto* overlay = context.window("overlay");
    // `window` returns a pointer that is null for an unknown label, so this must hold before the
    // fields are read.
    ASSERT_NE(overlay, nullptr);
    EXPECT_EQ(overlay->title, "Velloran Subtitles");
    EXPECT_EQ(overlay->min_size, std::optional(std::pair(320.0, 100.0)));
    EXPECT_TRUE(overlay->transparent && overlay->always_on_top && overlay->skip_taskbar && overlay->resizable);
    EXPECT_FALSE(overlay->focusable || overlay->decorations || overlay->maximizable || overlay->shadow);
    const auto* indicator = context.window("indicator");
    ASSERT_NE(indicator, nullptr);
    EXPECT_EQ(std::pair(indicator->width, indicator->height), std::pair(250.0, 66.0));
    // An optional counts as true when it holds a value, so this also demands that no minimum size
    // is set.
    EXPECT_FALSE(indicator->resizable || indicator->min_size);
    // Every window starts hidden, so showing one is a separate, later step.
    for (const auto& w : context.windows) EXPECT_FALSE(w.visible) << w.label;
    EXPECT_EQ(context.default_icon.width, 32u);
    // 32 × 32 pixels × 4 bytes each = 4096, which together with the width makes the icon square.
    EXPECT_EQ(context.default_icon.rgba.size(), 4096u);

    std::string csp = vl::page_csp(context, "/index.html");
    // The hashes have to follow `'self'` inside `script-src`; in another directive they would not
    // allow the page's scripts.
    EXPECT_TRUE(csp.starts_with("default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-"))
        << csp;
    // Quotes come in pairs, so 6 + 2 + 6 = 14 leaves no room for a further quoted source anywhere
    // in the policy.
    EXPECT_EQ(std::count(csp.begin(), csp.end(), '\''), 2 * 3 + 2 + 2 * 3) << csp;  // three 'self', 'unsafe-inline', three hashes
}

TEST(AppContext, VersionTexts) {
    // Exactly three numeric parts are required, without leading zeros or empty parts; a
    // pre-release and a build suffix may follow.
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {{"0.14.1", true},   {"1.2.3-rc.1+b5", true}, {"1.2", false},  {"1.2.3.4", false},
                 {"01.2.3", false},  {"a.b.c", false},        {"", false},     {"1..3", false}};
    for (const auto& c : cases) {
        auto v = vl::parse_semver(c.text);
        EXPECT_EQ(v.has_value(), c.ok) << c.text;
        if (v) {
            // Formatting must give back the same text, which shows that the suffixes `-rc.1` and
            // `+b5` are kept and not just accepted.
            EXPECT_EQ(vl::format_semver(*v), c.text);
        }
    }
}

}  // namespace
