/*
 * Exercises finding the server program and Claude Desktop's config file, reporting their state,
 * and adding or removing the server's entry in that file. Each test starts from a scratch HOME
 * with neither the server nor the Claude folder present, and creates what its case needs. Results
 * are mostly judged by the exact bytes on disk, so key order, indentation and untouched content
 * all count. The environment variables belong to the whole process, which is why the fixture sets
 * them again before each test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "shell/mcp_setup.h"
#include "tests/library/scratch_dir.h"
#include "tests/maintenance/file_helpers.h"

namespace fs = std::filesystem;

namespace {

// A private HOME with the roaming folder at $XDG_CONFIG_HOME, and a program folder that may hold the
// server program.
class McpSetupTest : public ::testing::Test {
protected:
    // Tests below change or unset these variables, so both are overwritten here. The program
    // folder is created empty, and the Claude folder is left out.
    void SetUp() override {
        setenv("HOME", scratch.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", (scratch.path() / "roaming").c_str(), 1);
        fs::create_directories(app_dir);
    }

    void install_server() { write_file(server, "#!/bin/sh\n"); }
    // Claude Desktop counts as installed once the config file's parent folder exists. The file
    // itself stays absent, so a test can tell the two states apart.
    void install_claude() { fs::create_directories(config.parent_path()); }

    // Members are initialised in declaration order: scratch must stay first because the paths
    // below are built from it, and app_dir must precede server.
    ScratchDir scratch{"mcp-setup"};
    fs::path app_dir = scratch.path() / "opt" / "Velloran App";
    fs::path server = app_dir / "velloran-mcp";
    fs::path config = scratch.path() / "roaming" / "Claude" / "claude_desktop_config.json";
};

// The exact text expected when the entry is the file's sole content: two-space indent and no final
// newline. The path is inserted without JSON escaping, so it must hold no quote or backslash.
std::string entry_only(const fs::path& server) {
    return "{\n"
           "  \"mcpServers\": {\n"
           "    \"velloran\": {\n"
           "      \"command\": \"" + server.string() + "\"\n"
           "    }\n"
           "  }\n"
           "}";
}

TEST_F(McpSetupTest, ServerProgramCountsOnlyAsARegularFileBesideTheApp) {
    EXPECT_EQ(vl::mcp_server_exe(app_dir), std::nullopt);
    fs::create_directories(server);
    EXPECT_EQ(vl::mcp_server_exe(app_dir), std::nullopt) << "a folder of that name";
    fs::remove(server);
    install_server();
    EXPECT_EQ(vl::mcp_server_exe(app_dir), server);
    EXPECT_EQ(vl::claude_config_path(), config);
}

TEST_F(McpSetupTest, ConfigFolderFollowsTheRoamingFolder) {
    setenv("APPDATA", (scratch.path() / "appdata").c_str(), 1);  // has no say on Linux
    setenv("XDG_CONFIG_HOME", (scratch.path() / "xdg").c_str(), 1);
    EXPECT_EQ(vl::claude_config_path(), scratch.path() / "xdg" / "Claude" / "claude_desktop_config.json");
    // With the variable gone, the path falls back to .config under the HOME that SetUp set.
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(vl::claude_config_path(), scratch.path() / ".config" / "Claude" / "claude_desktop_config.json");
    // SetUp does not reset this variable, so it would otherwise leak into later tests in the same
    // process.
    unsetenv("APPDATA");
}

TEST_F(McpSetupTest, WithoutAnyConfigFolderNothingCanBeLocated) {
    // Both have to go, since HOME alone would still give the .config fallback. The server is
    // installed so that the config folder is the one thing missing.
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
    install_server();
    EXPECT_EQ(vl::claude_config_path(), std::nullopt);
    auto info = vl::mcp_info(vl::mcp_server_exe(app_dir), vl::claude_config_path());
    EXPECT_FALSE(info.claude_installed);
    EXPECT_FALSE(info.claude_configured);
    EXPECT_EQ(error_of(vl::mcp_add_claude(server, vl::claude_config_path())), "cannot locate Claude Desktop's config folder");
    EXPECT_EQ(error_of(vl::mcp_remove_claude()), "cannot locate Claude Desktop's config folder");
}

TEST_F(McpSetupTest, InfoInEveryState) {
    auto info_json = [&] { return vl::to_json(vl::mcp_info(vl::mcp_server_exe(app_dir), config)).dump(); };
    EXPECT_EQ(info_json(), R"({"exe":null,"claudeInstalled":false,"claudeConfigured":false,"snippet":null})");

    install_server();
    // This makes a JSON string holding the text, not a parsed object, so dump() below gives it
    // quoted and escaped, as the snippet field carries it.
    nlohmann::json snippet = entry_only(server);
    EXPECT_EQ(info_json(), R"({"exe":")" + server.string() + R"(","claudeInstalled":false,"claudeConfigured":false,"snippet":)" +
                               snippet.dump() + "}");

    install_claude();
    auto info = vl::mcp_info(server, config);
    EXPECT_TRUE(info.claude_installed);
    EXPECT_FALSE(info.claude_configured);

    // What counts is the key's presence inside an mcpServers object: a null value still means
    // configured, while an array containing the name does not. Unparsable or empty files read as
    // not configured instead of raising an error.
    struct Case {
        const char* file;
        bool configured;
    } cases[] = {
        {R"({"mcpServers":{"velloran":{"command":"x"}}})", true},
        {R"({"mcpServers":{"velloran":null}})", true},
        {R"({"mcpServers":{"other":{}}})", false},
        {R"({"mcpServers":["velloran"]})", false},
        {R"(["velloran"])", false},
        {R"({"mcpServers":{"velloran":{}})", false},  // not JSON
        {"", false},
    };
    for (const auto& c : cases) {
        write_file(config, c.file);
        EXPECT_EQ(vl::mcp_info(server, config).claude_configured, c.configured) << c.file;
    }
}

TEST_F(McpSetupTest, AddCreatesAMissingFileWithOnlyTheEntry) {
    install_server();
    install_claude();
    ASSERT_EQ(error_of(vl::mcp_add_claude(server, config)), "(success)");
    EXPECT_EQ(read_file(config), entry_only(server));
    EXPECT_TRUE(vl::mcp_info(server, config).claude_configured);
    // Nothing else is left in the folder (no temporary files).
    EXPECT_EQ(std::distance(fs::directory_iterator(config.parent_path()), fs::directory_iterator()), 1);
}

// The old velloran entry is replaced whole, so its args disappear. Sorting by bytes puts "Alpha"
// before the lowercase keys, while arrays keep their order.
TEST_F(McpSetupTest, AddKeepsEveryOtherKeyAndWritesThemInByteOrder) {
    install_server();
    install_claude();
    write_file(config, R"({"zeta": [1, -2, 2.5, true, null, "é/\"", [], {}],
                          "mcpServers": {"other": {"command": "node", "args": ["a b"], "env": {"K": "v"}},
                                         "velloran": {"command": "/old/velloran-mcp", "args": ["x"]}},
                          "Alpha": {"b": 1, "a": {}}})");
    ASSERT_EQ(error_of(vl::mcp_add_claude(server, config)), "(success)");
    EXPECT_EQ(read_file(config),
              "{\n"
              "  \"Alpha\": {\n"
              "    \"a\": {},\n"
              "    \"b\": 1\n"
              "  },\n"
              "  \"mcpServers\": {\n"
              "    \"other\": {\n"
              "      \"args\": [\n"
              "        \"a b\"\n"
              "      ],\n"
              "      \"command\": \"node\",\n"
              "      \"env\": {\n"
              "        \"K\": \"v\"\n"
              "      }\n"
              "    },\n"
              "    \"velloran\": {\n"
              "      \"command\": \"" + server.string() + "\"\n"
              "    }\n"
              "  },\n"
              "  \"zeta\": [\n"
              "    1,\n"
              "    -2,\n"
              "    2.5,\n"
              "    true,\n"
              "    null,\n"
              "    \"é/\\\"\",\n"
              "    [],\n"
              "    {}\n"
              "  ]\n"
              "}");
}

TEST_F(McpSetupTest, AddTwiceLeavesOneEntryWithTheCurrentPath) {
    install_server();
    install_claude();
    write_file(config, R"({"mcpServers": {}})");
    ASSERT_EQ(error_of(vl::mcp_add_claude(server, config)), "(success)");
    fs::path moved = scratch.path() / "new place" / "velloran-mcp";
    write_file(moved, "");
    // The second add names another program path, so the result must hold that path and no trace of
    // the first.
    ASSERT_EQ(error_of(vl::mcp_add_claude(moved, config)), "(success)");
    EXPECT_EQ(read_file(config), entry_only(moved));
}

TEST_F(McpSetupTest, AddRefusesWhatItCannotUseAndLeavesTheFileAlone) {
    install_server();
    install_claude();
    // Each kind of unusable content has its own message. In the trailing comma case the column is
    // that of the closing brace, the 19th character. The byte 0xff cannot occur in UTF-8, so that
    // input is refused for its encoding, not its syntax.
    struct Case {
        std::string file;
        std::string error;
    } cases[] = {
        {R"([{"mcpServers": {}}])", "claude_desktop_config.json is not a JSON object; not touching it"},
        {"\"text\"", "claude_desktop_config.json is not a JSON object; not touching it"},
        {R"({"mcpServers": []})", "the mcpServers entry in claude_desktop_config.json is not an object"},
        {R"({"mcpServers": null})", "the mcpServers entry in claude_desktop_config.json is not an object"},
        {"", "claude_desktop_config.json is not valid JSON (EOF while parsing a value at line 1 column 0); not touching it"},
        {R"({"mcpServers": {},})",
         "claude_desktop_config.json is not valid JSON (trailing comma at line 1 column 19); not touching it"},
        {"{\"a\": \"\xff\"}", "claude_desktop_config.json is not UTF-8 text; not touching it"},
    };
    for (const auto& c : cases) {
        write_file(config, c.file);
        EXPECT_EQ(error_of(vl::mcp_add_claude(server, config)), c.error) << c.file;
        EXPECT_EQ(read_file(config), c.file);
    }

    fs::remove(config);
    // A folder in the file's place exists but cannot be read. It must give an error and not be
    // taken for a missing file, which add would create.
    fs::create_directory(config);
    EXPECT_EQ(error_of(vl::mcp_add_claude(server, config)),
              "claude_desktop_config.json could not be read: Is a directory (os error 21); not touching it");
}

TEST_F(McpSetupTest, AddNeedsTheServerProgramAndTheClaudeFolder) {
    // Neither the server nor the Claude folder exists yet, so these two calls also fix the order
    // of the checks: the server is reported first.
    EXPECT_EQ(error_of(vl::mcp_add_claude(std::nullopt, config)),
              "velloran-mcp was not found next to the app. Reinstalling fixes this.");
    EXPECT_EQ(error_of(vl::mcp_add_claude(vl::mcp_server_exe(app_dir), config)),
              "velloran-mcp was not found next to the app. Reinstalling fixes this.");
    install_server();
    EXPECT_EQ(error_of(vl::mcp_add_claude(server, config)),
              "Claude Desktop does not seem to be installed (no folder " + config.parent_path().string() +
                  "). Install it from https://claude.ai/download, or use the config snippet with another MCP client.");
    // A refused add must not create the folder, because its existence alone would make Claude
    // Desktop look installed.
    EXPECT_FALSE(fs::exists(config.parent_path()));
}

TEST_F(McpSetupTest, RemoveTakesOutOnlyTheEntry) {
    install_claude();
    write_file(config, R"({"mcpServers": {"velloran": {"command": "x"}, "other": {"command": "y"}}, "b": [1]})");
    ASSERT_EQ(error_of(vl::mcp_remove_claude(config)), "(success)");
    EXPECT_EQ(read_file(config),
              "{\n  \"b\": [\n    1\n  ],\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"y\"\n    }\n  }\n}");

    // The entry is removed whatever its value's type, and the emptied mcpServers object stays in
    // place.
    write_file(config, R"({"mcpServers": {"velloran": 3}})");
    ASSERT_EQ(error_of(vl::mcp_remove_claude(config)), "(success)");
    EXPECT_EQ(read_file(config), "{\n  \"mcpServers\": {}\n}");
}

TEST_F(McpSetupTest, RemoveWithoutAnEntryWritesNothing) {
    install_claude();
    ASSERT_EQ(error_of(vl::mcp_remove_claude(config)), "(success)");
    EXPECT_FALSE(fs::exists(config));
    // The irregular spacing would be lost in a rewrite, so equal text shows that nothing was
    // written. Unlike add, remove reports success on invalid JSON and on a mcpServers value of the
    // wrong type.
    for (const char* text : {R"({ "z": 1,  "mcpServers": {"other": {}} })", "[1, 2]", R"({"mcpServers": 1})",
                             "{not json", R"({"a": 1})"}) {
        write_file(config, text);
        ASSERT_EQ(error_of(vl::mcp_remove_claude(config)), "(success)") << text;
        EXPECT_EQ(read_file(config), text);
    }
}

TEST_F(McpSetupTest, RewriteKeepsALinkedFileAndItsPermissions) {
    install_server();
    install_claude();
    fs::path real = scratch.path() / "dotfiles" / "claude.json";
    write_file(real, R"({"keep": true})");
    ::chmod(real.c_str(), 0600);
    // The config path becomes a link to a file in another folder. Renaming a new file over the
    // link itself would replace it and leave the real file stale.
    fs::create_symlink(real, config);

    ASSERT_EQ(error_of(vl::mcp_add_claude(server, config)), "(success)");
    EXPECT_TRUE(fs::is_symlink(config));
    // substr(2) drops the opening brace and newline of the entry text, so the rest can follow the
    // "keep" key, which sorts before "mcpServers".
    EXPECT_EQ(read_file(real), "{\n  \"keep\": true,\n" + entry_only(server).substr(2));
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(McpSetupTest, AFailedWriteAnswersTheSystemErrorAndKeepsTheOldFile) {
    install_server();
    install_claude();
    const std::string before = R"({"mcpServers": {"other": {"command": "y"}}})";
    write_file(config, before);
    // An immutable folder accepts no new or renamed files, even from root, which plain permission
    // bits would not stop. Where the flag cannot be set, the test is skipped.
    if (!set_immutable(config.parent_path(), true)) GTEST_SKIP() << "no immutable flag on this file system";
    auto added = vl::mcp_add_claude(server, config);
    // The flag is cleared before the checks, so that the scratch folder can be deleted however
    // they turn out.
    set_immutable(config.parent_path(), false);
    EXPECT_EQ(error_of(added), "Operation not permitted (os error 1)");
    EXPECT_EQ(read_file(config), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(config.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
