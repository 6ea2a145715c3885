/*
 * Pins how the settings record is read, written, updated and merged with what a page sends, using
 * a real file in a private folder for each test. Most tests put raw text or a record in place,
 * call one function of the settings core and compare the record or the exact bytes. Reading is
 * lenient and turns an unusable file into an empty record, whereas updating refuses such a file
 * and leaves it alone. The last two tests need no file and check parsing of a JSON value and
 * cleaning of custom words. The environment and the fork hook are process-wide, so the order of
 * steps within a test matters.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

#include "common/paths.h"
#include "core/settings.h"
#include "settings_fixture.h"
#include "tests/fixtures/process/checked_child.h"

namespace {

using vl::Settings;

// The compact answer for a record with nothing set: each key is present as null, in a fixed order.
// A new setting has to be added here and in the layout test below.
std::string all_null_compact() {
    return R"({"device":null,"lang":null,"modelPath":null,"hotkey":null,"hotkeyMode":null,"injection":null,)"
           R"("translateLang":null,"dictateTranslated":null,"translatePerSentence":null,"speakTranslation":null,)"
           R"("speakVoice":null,"speakDevice":null,"speakVolume":null,"subtitles":null,"speakerLabels":null,)"
           R"("customWords":null,"gpu":null,"muteWhileListening":null,"translateModel":null,"llmBackend":null,)"
           R"("llmApiUrl":null,"llmApiKey":null,"llmApiModel":null,"dictationIndicator":null,"analytics":null,)"
           R"("checkUpdates":null,"onboarded":null,"autoDeleteDays":null})";
}

// The expected record for the rows of the read table whose oddities must not disturb the two valid
// keys.
Settings with_gpu_and_days() {
    Settings s;
    s.gpu = false;
    s.autoDeleteDays = 30;
    return s;
}

// One row of the read table: the raw file text and the record it must give; `what` names the row
// in a failure.
struct ReadCase {
    const char* what;
    std::string file;  // empty optional-like marker: "<none>" means no file
    Settings expected;
};

using SettingsFile = SettingsFolder;

// A single bad value of a known key voids the whole record, not just that key. Many failing rows
// therefore carry a valid "gpu":false beside the bad value: if reading kept the good part, the
// result would differ from the empty record.
TEST_F(SettingsFile, ReadTable) {
    Settings volume;
    volume.speakVolume = 1.0f;
    // An empty list is a value of its own and must not be read as an absent key.
    Settings words_empty;
    words_empty.customWords = std::vector<std::string>{};
    Settings plain_key;
    plain_key.llmApiKey = "sk-plain";
    plain_key.device = "sys:";
    const ReadCase cases[] = {
        {"no file", "<none>", {}},
        {"empty file", "", {}},
        {"only white space", " \n\t\r ", {}},
        {"valid, with white space around", "\n {\"gpu\": false, \"autoDeleteDays\": 30}\r\n", with_gpu_and_days()},
        {"unknown keys are skipped", R"({"gpu":false,"autoDeleteDays":30,"GPU":"x","extra":{"deep":[1,{"a":null}]}})",
         with_gpu_and_days()},
        {"null is absent", R"({"gpu":false,"autoDeleteDays":30,"lang":null,"customWords":null})", with_gpu_and_days()},
        {"an integer volume", R"({"speakVolume":1})", volume},
        {"an empty list stays", R"({"customWords":[]})", words_empty},
        {"a plain key of an old file", R"({"device":"sys:","llmApiKey":"sk-plain"})", plain_key},
        {"fractional days", R"({"gpu":false,"autoDeleteDays":30.5})", {}},
        {"negative days", R"({"gpu":false,"autoDeleteDays":-1})", {}},
        {"days as a string", R"({"gpu":false,"autoDeleteDays":"30"})", {}},
        {"days as an exponent", R"({"gpu":false,"autoDeleteDays":3e1})", {}},
        {"days too large", R"({"gpu":false,"autoDeleteDays":4294967296})", {}},
        {"gpu as a string", R"({"gpu":"false","autoDeleteDays":30})", {}},
        {"a list holding a number", R"({"customWords":["a",1]})", {}},
        {"a known key twice", R"({"gpu":false,"gpu":false})", {}},
        {"a byte-order mark", "\xEF\xBB\xBF{\"gpu\":false}", {}},
        {"trailing characters", R"({"gpu":false} x)", {}},
        {"not an object", R"([{"gpu":false}])", {}},
        {"not UTF-8", "{\"device\":\"\xFF\"}", {}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(file());
        if (std::string(c.file) != "<none>") put(c.file);
        EXPECT_EQ(vl::read_settings_file(), c.expected) << c.what;
    }
    // 4294967295 is the largest 32-bit unsigned value and still accepted, while the table's
    // 4294967296 is one too many. The text also repeats an unknown key, which is harmless, unlike
    // the repeated known key in the table.
    Settings days_max;
    days_max.autoDeleteDays = 4294967295u;
    put(R"({"autoDeleteDays":4294967295, "unknown":1, "unknown":2})");
    EXPECT_EQ(vl::read_settings_file(), days_max);
}

// Compares the file byte for byte: all keys in a fixed order, unset ones as null, an indent of two
// spaces and no line break after the closing brace.
TEST_F(SettingsFile, WritesTheExactLayout) {
    Settings s;
    s.device = "Mic \"USB\"\\\x01";
    // An empty string is written as "" and stays distinct from an unset key, which is null.
    s.lang = "";
    // A float cannot hold 0.8 exactly. The file must show the short form 0.8, not the longer
    // digits that appear when the value is widened to double.
    s.speakVolume = 0.8f;
    s.customWords = std::vector<std::string>{"Velloran", "naïve\t"};
    s.gpu = true;
    s.autoDeleteDays = 4294967295u;
    s.translatePerSentence = false;
    ASSERT_TRUE(vl::write_settings_file(s));
    EXPECT_EQ(contents(),
              "{\n"
              "  \"device\": \"Mic \\\"USB\\\"\\\\\\u0001\",\n"
              "  \"lang\": \"\",\n"
              "  \"modelPath\": null,\n"
              "  \"hotkey\": null,\n"
              "  \"hotkeyMode\": null,\n"
              "  \"injection\": null,\n"
              "  \"translateLang\": null,\n"
              "  \"dictateTranslated\": null,\n"
              "  \"translatePerSentence\": false,\n"
              "  \"speakTranslation\": null,\n"
              "  \"speakVoice\": null,\n"
              "  \"speakDevice\": null,\n"
              "  \"speakVolume\": 0.8,\n"
              "  \"subtitles\": null,\n"
              "  \"speakerLabels\": null,\n"
              "  \"customWords\": [\n"
              "    \"Velloran\",\n"
              "    \"naïve\\t\"\n"
              "  ],\n"
              "  \"gpu\": true,\n"
              "  \"muteWhileListening\": null,\n"
              "  \"translateModel\": null,\n"
              "  \"llmBackend\": null,\n"
              "  \"llmApiUrl\": null,\n"
              "  \"llmApiKey\": null,\n"
              "  \"llmApiModel\": null,\n"
              "  \"dictationIndicator\": null,\n"
              "  \"analytics\": null,\n"
              "  \"checkUpdates\": null,\n"
              "  \"onboarded\": null,\n"
              "  \"autoDeleteDays\": 4294967295\n"
              "}");
    // Reading the file back must restore the same record, float and escapes included.
    EXPECT_EQ(vl::read_settings_file(), s);

    // Empty list, an integral volume, a volume that is not finite.
    Settings t;
    t.customWords = std::vector<std::string>{};
    t.speakVolume = 1.0f;
    // The text is built directly here, without touching the file.
    std::string text = vl::settings_file_text(t, std::nullopt);
    EXPECT_NE(text.find("  \"customWords\": [],\n"), std::string::npos);
    // A whole number keeps its decimal point in the file, although the reader also accepts a plain
    // 1.
    EXPECT_NE(text.find("  \"speakVolume\": 1.0,\n"), std::string::npos);
    // JSON has no notation for infinity, so the value is written as null and would read back as
    // absent.
    t.speakVolume = std::numeric_limits<float>::infinity();
    EXPECT_NE(vl::settings_file_text(t, std::nullopt).find("  \"speakVolume\": null,\n"), std::string::npos);
}

TEST_F(SettingsFile, SaveCreatesTheFolderAndDropsUnknownKeys) {
    // The unknown key has no field in Settings, so it is lost as soon as the file is read and
    // cannot come back on saving.
    put(R"({"modelPath":"/m.gguf","futureKey":true})");
    Settings read = vl::read_settings_file();
    ASSERT_EQ(read.modelPath, "/m.gguf");
    // Removes the folder as well as the file, so the save has to create it again.
    std::filesystem::remove_all(file().parent_path());
    ASSERT_TRUE(vl::write_settings_file(read));
    EXPECT_EQ(contents().find("futureKey"), std::string::npos);
    EXPECT_EQ(vl::read_settings_file(), read);
    // No temporary file is left beside it.
    size_t entries = 0;
    // Counts the entries in the folder; the settings file must be the only one.
    for (auto& entry : std::filesystem::directory_iterator(file().parent_path())) entries += entry.exists();
    EXPECT_EQ(entries, 1u);
}

TEST_F(SettingsFile, GetSettings) {
    // Without a file the command still succeeds and lists each key as null.
    auto empty = vl::get_settings();
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, all_null_compact());
    Settings s;
    s.customWords = std::vector<std::string>{"a", "b"};
    s.speakVolume = 0.5f;
    s.onboarded = true;
    ASSERT_TRUE(vl::write_settings_file(s));
    auto answer = vl::get_settings();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find(R"("speakVolume":0.5,)"), std::string::npos);
    EXPECT_NE(answer->find(R"("customWords":["a","b"],)"), std::string::npos);
    EXPECT_NE(answer->find(R"("onboarded":true,"autoDeleteDays":null})"), std::string::npos);

    // With neither variable set there is no config folder to find. Reading falls back to the empty
    // record, but writing has to report the problem, since the settings would otherwise vanish
    // unnoticed. SetUp sets XDG_CONFIG_HOME again for the next test.
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
    EXPECT_EQ(vl::get_settings(), all_null_compact());
    EXPECT_EQ(vl::write_settings_file(s).error(), "cannot resolve the app config directory");
    EXPECT_EQ(vl::read_settings_file(), Settings{});
}

TEST_F(SettingsFile, WriteFailureGivesTheSystemText) {
    // The roaming folder is a file, so the settings folder cannot be created.
    std::string blocker = (root_ / "blocker").string();
    { std::ofstream(blocker) << "x"; }
    // The config root is now a regular file, so creating a folder below it fails with ENOTDIR,
    // which is error 20 on Linux.
    setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);
    EXPECT_EQ(vl::write_settings_file(Settings{}).error(), "Not a directory (os error 20)");
}

// A save interrupted after the temporary file is written leaves the old file as it was.
TEST_F(SettingsFile, InterruptedSaveKeepsTheOldFile) {
    // The old record has two keys, so that a mixture of old and new content would show.
    Settings old;
    old.modelPath = "/models/old.gguf";
    old.customWords = std::vector<std::string>{"keep"};
    ASSERT_TRUE(vl::write_settings_file(old));
    std::string before = contents();

    // The interrupted save runs in a child process, because it has to end in the middle of the
    // write without taking the test with it.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The hook is set in the child's copy of memory only, so the parent's later save is not
        // interrupted. `_exit` ends the child at once, without destructors or exit handlers that
        // could tidy up after the save.
        vl::detail::settings_before_rename = [](const std::filesystem::path&) { _exit(42); };
        Settings fresh;
        fresh.modelPath = "/models/new.gguf";
        (void)vl::write_settings_file(fresh);
        // Reached only if the hook did not run; the parent then sees 0 instead of 42 and the test
        // fails.
        _exit(0);
    }
    // The child really stopped between write and rename.
    ASSERT_EQ(vl::fixture::wait_forked(pid, "settings saving child"), 42);
    // The bytes are compared as well as the record, since a rewritten file could still parse to
    // the same settings.
    EXPECT_EQ(contents(), before);
    EXPECT_EQ(vl::read_settings_file(), old);
    // The next save still succeeds and replaces it whole.
    Settings next;
    next.lang = "de";
    ASSERT_TRUE(vl::write_settings_file(next));
    EXPECT_EQ(vl::read_settings_file(), next);
}

// An update reads the file, changes the record and writes it back. If an unreadable file counted
// as empty here, as it does for plain reading, changing one key would erase all the others.
TEST_F(SettingsFile, UpdateNeverWipesAnUnreadableFile) {
    // A missing file is an empty record to change.
    auto created = vl::update_settings_file([](Settings& s) { s.modelPath = "/m/a.gguf"; });
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(vl::read_settings_file().modelPath, "/m/a.gguf");

    // Other keys survive a change of one key.
    Settings full;
    // The record is written by a full save, then one key is changed through the update; the same
    // change to `full` gives the expected result.
    full.gpu = false;
    full.customWords = std::vector<std::string>{"x"};
    ASSERT_TRUE(vl::write_settings_file(full));
    ASSERT_TRUE(vl::update_settings_file([](Settings& s) { s.modelPath = "/m/b.gguf"; }));
    full.modelPath = "/m/b.gguf";
    EXPECT_EQ(vl::read_settings_file(), full);

    // An existing file that does not parse is reported and left byte for byte.
    for (std::string bad : {std::string(R"({"gpu":false,"autoDeleteDays":-1})"), std::string("{\"gpu\":fal"),
                            std::string("\xEF\xBB\xBF{}")}) {
        // The three texts fail in different ways: a value out of range in well-formed JSON, JSON
        // cut off in the middle, and a byte-order mark before an otherwise valid object.
        put(bad);
        auto result = vl::update_settings_file([](Settings& s) { s.modelPath = "/m/c.gguf"; });
        ASSERT_FALSE(result) << bad;
        EXPECT_NE(result.error().find("it was left unchanged"), std::string::npos) << result.error();
        // Compared with the raw text, since reading it would give an empty record whatever
        // happened to the file.
        EXPECT_EQ(contents(), bad);
    }
}

// What is not a regular file of a sane size: a FIFO (whose open would wait for a writer) and a
// file beyond the size limit read as every key absent, at once; the model choice refuses to
// change them and leaves them as they are.
TEST_F(SettingsFile, FifoAndHugeFilesReadAsEmptyAndStay) {
    std::filesystem::create_directories(file().parent_path());
    // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would hang the
    // test instead of failing it.
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    EXPECT_EQ(vl::read_settings_file(), Settings{});
    EXPECT_EQ(vl::get_settings(), all_null_compact());
    auto over_fifo = vl::update_settings_file([](Settings& s) { s.modelPath = "/m/a.gguf"; });
    ASSERT_FALSE(over_fifo);
    EXPECT_NE(over_fifo.error().find("it was left unchanged"), std::string::npos) << over_fifo.error();
    // A save that replaces its target by renaming would turn the FIFO into a regular file, so its
    // type is checked too.
    EXPECT_TRUE(std::filesystem::is_fifo(file()));

    std::filesystem::remove(file());
    // Valid JSON of 13 bytes followed by as many spaces as the limit allows bytes, so the file is
    // 13 bytes over. Trailing white space is allowed, as the read table shows, which leaves the
    // size as the only reason to reject it.
    const std::string huge = R"({"gpu":false})" + std::string(vl::settings_file_limit, ' ');
    put(huge);
    EXPECT_EQ(vl::read_settings_file(), Settings{});
    auto over_huge = vl::update_settings_file([](Settings& s) { s.modelPath = "/m/a.gguf"; });
    ASSERT_FALSE(over_huge);
    // Rewritten settings would be far shorter, so the size alone shows that the file was left.
    EXPECT_EQ(std::filesystem::file_size(file()), huge.size());
}

TEST_F(SettingsFile, SaveKeepsTheKeysThePageNeverSends) {
    // Besides three of the keys that the main page leaves out, `lang` is stored to show that
    // ordinary keys are not carried over.
    Settings stored;
    stored.llmBackend = "openai";
    stored.llmApiUrl = "https://api.example.test/v1";
    stored.llmApiModel = "m";
    stored.lang = "en";
    ASSERT_TRUE(vl::write_settings_file(stored));
    using nlohmann::json;
    // The main page's record: none of the four keys; everything else as received.
    auto page = vl::settings_for_save(json{{"lang", "de"}, {"gpu", nullptr}});
    // Stored values fill in only for the llm keys missing from the request. The sent `lang`
    // replaces "en", and the null for `gpu` leaves it unset.
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->llmBackend, "openai");
    EXPECT_EQ(page->llmApiUrl, "https://api.example.test/v1");
    EXPECT_EQ(page->llmApiModel, "m");
    EXPECT_EQ(page->lang, "de");
    EXPECT_FALSE(page->gpu);
    // Sent keys win, null included.
    auto explicit_null = vl::settings_for_save(json{{"llmBackend", nullptr}, {"llmApiUrl", "u"}});
    ASSERT_TRUE(explicit_null);
    // A key sent as null counts as sent and clears the stored value, which is how a page can
    // remove a setting.
    EXPECT_FALSE(explicit_null->llmBackend);
    EXPECT_EQ(explicit_null->llmApiUrl, "u");
    EXPECT_EQ(explicit_null->llmApiModel, "m");
    // The stored "en" is not kept: a missing ordinary key means unset, so a page has to send its
    // full record.
    EXPECT_FALSE(explicit_null->lang);
    // An unreadable file has nothing to keep; the save then replaces it.
    put("{broken");
    auto over_broken = vl::settings_for_save(json{{"lang", "fr"}});
    ASSERT_TRUE(over_broken);
    EXPECT_EQ(*over_broken, Settings{.lang = "fr"});
    // A value that is not an object is an error, not an empty record.
    EXPECT_FALSE(vl::settings_for_save(json("x")));
}

// Without a Secret Service the key is never written in the clear: the save fails and the old
// file stays.
TEST_F(SettingsFile, NoSecretServiceRefusesToStoreTheKey) {
    // The address names a socket that does not exist in the test's folder, so connecting fails
    // even where the caller has a working session bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "no-bus").string()).c_str(), 1);
    Settings old;
    old.lang = "en";
    // Saving a record without a key must work with no Secret Service at all.
    ASSERT_TRUE(vl::write_settings_file(old));
    std::string before = contents();
    Settings with_key = old;
    with_key.llmApiKey = "sk-secret-123";
    auto saved = vl::write_settings_file(with_key);
    ASSERT_FALSE(saved);
    // Only the start is fixed; the rest of the message may vary with the cause.
    EXPECT_TRUE(saved.error().starts_with("the API key could not be stored safely: the Secret Service is not available"))
        << saved.error();
    EXPECT_EQ(contents(), before);
    // A file that refers to a stored key whose store is gone reads with the key absent.
    put(R"({"lang":"en","llmApiKey":"secret-service:llmApiKey"})");
    EXPECT_EQ(vl::read_settings_file(), old);
    // Even a change that does nothing is refused, whereas the plain read above goes through with
    // the key absent.
    EXPECT_FALSE(vl::update_settings_file([](Settings&) {}));
}

TEST(SettingsValue, ParseErrors) {
    using nlohmann::json;
    // Parentheses make a JSON string. The nested braces used further down make an object with one
    // key.
    EXPECT_EQ(vl::parse_settings_value(json("x")).error(), "invalid type: string \"x\", expected struct Settings");
    EXPECT_EQ(vl::parse_settings_value(json::array()).error(), "invalid type: sequence, expected struct Settings");
    EXPECT_EQ(vl::parse_settings_value(json{{"gpu", 1}}).error(), "invalid type: integer `1`, expected a boolean");
    // A wrong type and a number outside the range have different wordings: "invalid type" above,
    // "invalid value" here.
    EXPECT_EQ(vl::parse_settings_value(json{{"autoDeleteDays", -3}}).error(),
              "invalid value: integer `-3`, expected u32");
    EXPECT_EQ(vl::parse_settings_value(json{{"customWords", {"a", nullptr}}}).error(),
              "invalid type: null, expected a string");
    // The unknown key `x` is skipped whatever it holds, and the hotkey " " is kept as it is:
    // parsing does not trim.
    auto ok = vl::parse_settings_value(json{{"speakVolume", 0.25}, {"hotkey", " "}, {"x", {1}}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->speakVolume, 0.25f);
    EXPECT_EQ(ok->hotkey, " ");
}

// Words are trimmed at both ends, and those that are empty or still contain white space are
// dropped. Unicode spaces count as well: U+3000 alone leaves nothing, and a word with U+00A0
// inside goes like "two words". Order, duplicates and letter case stay. If no word is left the
// result is nullopt, not an empty list.
TEST(SettingsWords, CleanCustomWords) {
    using Words = std::vector<std::string>;
    const std::pair<Words, std::optional<Words>> cases[] = {
        {{}, std::nullopt},
        {{"", "  ", "\u3000"}, std::nullopt},
        {{" Velloran ", "two words", "\tKubernetes\n", "a\u00A0b", "ΟΔΟΣ"}, Words{"Velloran", "Kubernetes", "ΟΔΟΣ"}},
        {{"b", "a", "b"}, Words{"b", "a", "b"}},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(vl::clean_custom_words(in), out);
}

}  // namespace
