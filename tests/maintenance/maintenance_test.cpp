/*
 * Checks the shell's maintenance functions: the sign-in entry, the table of translation languages,
 * the test for running work before a deletion, and the removal of model files. The autostart and
 * model fixtures point environment variables at a scratch folder, so default paths land there and
 * not in the real home. Results are compared as text through error_of, where "(success)" stands
 * for no error. The deletion tests hand fake workers to delete_ai_models, which asks a worker to
 * unload, polls until it is down, and touches the files only after both have let go; a shared log
 * records the order of the requests.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "file_helpers.h"
#include "shell/maintenance.h"
#include "tests/fixtures/process/checked_child.h"
#include "tests/library/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// ---- launch at sign-in ---------------------------------------------------------------------------

class AutostartTest : public ::testing::Test {
protected:
    // Runs before each test, so one that unsets HOME or changes XDG_CONFIG_HOME does not upset the
    // next. APPDATA is set so that a test can show nothing gets written there.
    void SetUp() override {
        setenv("HOME", scratch.path().c_str(), 1);
        setenv("APPDATA", (scratch.path() / "appdata").c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
    }
    ScratchDir scratch{"autostart"};
};

TEST_F(AutostartTest, EntryLivesInTheXdgAutostartFolder) {
    EXPECT_EQ(vl::autostart_file_path().value(), scratch.path() / ".config" / "autostart" / "velloran.desktop");
    // A relative XDG_CONFIG_HOME counts as unset, so the result falls back to .config under HOME;
    // the absolute value below is used as given.
    setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    EXPECT_EQ(vl::autostart_file_path().value(), scratch.path() / ".config" / "autostart" / "velloran.desktop");
    setenv("XDG_CONFIG_HOME", (scratch.path() / "xdg").c_str(), 1);
    EXPECT_EQ(vl::autostart_file_path().value(), scratch.path() / "xdg" / "autostart" / "velloran.desktop");
    unsetenv("XDG_CONFIG_HOME");
    // With both variables gone there is no path to build. The path lookup says why, while
    // get_autostart just answers false.
    unsetenv("HOME");
    auto none = vl::autostart_file_path();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "could not determine the home folder: HOME is not set");
    EXPECT_FALSE(vl::get_autostart());
}

TEST_F(AutostartTest, SwitchingOnWritesTheEntryAndOffRemovesIt) {
    fs::path entry = scratch.path() / "autostart" / "velloran.desktop";
    EXPECT_FALSE(vl::get_autostart(entry));
    // The last argument tells whether there is a tray host, which selects the Comment text. The
    // program path holds a space, so Exec must quote it and keep --hidden outside the quotes.
    ASSERT_EQ(error_of(vl::set_autostart(true, "/opt/Velloran App/velloran_app", entry, true)), "(success)");
    EXPECT_TRUE(vl::get_autostart(entry));
    EXPECT_EQ(read_file(entry),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.0\n"
              "Name=Velloran\n"
              "Comment=Starts Velloran in the tray at sign-in\n"
              "Exec=\"/opt/Velloran App/velloran_app\" --hidden\n"
              "StartupNotify=false\n"
              "Terminal=false\n");
    // Without a tray host the program starts minimised to the taskbar.
    ASSERT_EQ(error_of(vl::set_autostart(true, "/usr/bin/velloran_app", entry, false)), "(success)");
    // The second call replaced the entry without switching off first. The newlines around the
    // searched text make it match a whole line.
    EXPECT_NE(read_file(entry).find("\nComment=Starts Velloran minimized to the taskbar at sign-in\n"), std::string::npos)
        << read_file(entry);
    // Removal goes by the entry path: the program named here is not the registered one, and the
    // entry still goes.
    ASSERT_EQ(error_of(vl::set_autostart(false, "/unused", entry, true)), "(success)");
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(vl::get_autostart(entry));
    EXPECT_EQ(error_of(vl::set_autostart(false, "/unused", entry, true)), "(success)") << "already off";
}

TEST_F(AutostartTest, TheRunningProgramIsRegisteredInTheUsersFolder) {
    // This overload takes no paths: it registers the running executable, here the test binary, at
    // the default entry path.
    ASSERT_EQ(error_of(vl::set_autostart(true, true)), "(success)");
    EXPECT_TRUE(vl::get_autostart());
    fs::path entry = scratch.path() / ".config" / "autostart" / "velloran.desktop";
    std::string self = fs::read_symlink("/proc/self/exe").string();
    // The expected line uses the same quoting function, so the test holds even if the build
    // folder's name needs quotes.
    EXPECT_NE(read_file(entry).find("\nExec=" + vl::desktop_exec_argument(self) + " --hidden\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(scratch.path() / "appdata"));
    ASSERT_EQ(error_of(vl::set_autostart(false, true)), "(success)");
    EXPECT_FALSE(vl::get_autostart());
}

TEST(DesktopExecArgument, QuotesAndEscapesAsDesktopEntriesRequire) {
    // Two layers of escaping add up. Inside quotes, a backslash goes before a double quote,
    // backtick, dollar sign or backslash; then the desktop file's own string escaping doubles each
    // backslash. So $ gets two backslashes in front, and a single backslash becomes four. Tab and
    // line feed go through the second layer alone and become \t and \n. A percent sign is doubled
    // without needing quotes, and an empty argument becomes a bare pair of quotes so that it is
    // not lost.
    struct Case {
        std::string argument, expected;
    } cases[] = {
        {"/usr/bin/velloran_app", "/usr/bin/velloran_app"},
        {"/opt/My App/velloran_app", R"("/opt/My App/velloran_app")"},
        {"/opt/100%/app", "/opt/100%%/app"},
        {"/opt/a$b/app", R"("/opt/a\\$b/app")"},
        {R"(/opt/say "hi"/app)", R"("/opt/say \\"hi\\"/app")"},
        {R"(/opt/back\slash)", R"("/opt/back\\\\slash")"},
        {"/opt/it's/a`b`", R"("/opt/it's/a\\`b\\`")"},
        {"/opt/tab\there", R"("/opt/tab\there")"},
        {"/opt/line\nbreak", R"("/opt/line\nbreak")"},
        {"", R"("")"},
    };
    for (const auto& c : cases) EXPECT_EQ(vl::desktop_exec_argument(c.argument), c.expected) << c.argument;
}

TEST_F(AutostartTest, ADesktopLauncherStartsTheProgramWithHidden) {
    if (!fs::exists("/usr/bin/gio")) GTEST_SKIP() << "gio is not installed";
    // A program in a folder whose name needs every kind of quoting; it writes its arguments down.
    // (No "%": GLib looks for the program before it undoes "%%", so it cannot launch such a path.)
    fs::path dir = scratch.path() / "My Apps $HOME \"q\" it's \\ `x`";
    fs::path program = dir / "velloran app";
    fs::path out = scratch.path() / "args.txt";
    // The script writes to a temporary name and then renames it, so the polling loop below can't
    // see a half-written args.txt.
    write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"" + out.string() + ".tmp\"\nmv \"" + out.string() +
                            ".tmp\" \"" + out.string() + "\"\n");
    fs::permissions(program, fs::perms::owner_all);
    fs::path entry = scratch.path() / "autostart" / "velloran.desktop";
    ASSERT_EQ(error_of(vl::set_autostart(true, program, entry, true)), "(success)");

    auto launcher = vl::fixture::CheckedChild::spawn("/usr/bin/gio", {"launch", entry.string()});
    ASSERT_TRUE(launcher) << launcher.error();
    ASSERT_EQ(launcher->wait().value(), 0);
    // The launcher may exit before the program has written its file, so wait up to 1000 x 10 ms =
    // 10 s for it.
    for (int i = 0; i < 1000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // $0 comes first, so this also proves that the odd folder name survived quoting by the entry
    // and unquoting by the launcher.
    EXPECT_EQ(read_file(out), program.string() + "\n--hidden\n");
}

// ---- translation languages -----------------------------------------------------------------------

TEST(TranslateLanguages, ThirtyEightPairsInTableOrder) {
    nlohmann::json list = vl::translate_languages();
    // An assertion, because the fixed indexes below need the full length. The sampled positions
    // pin the table's order, which is not sorted by code: zh-TW comes before vi.
    ASSERT_EQ(list.size(), 38u);
    EXPECT_EQ(list.front(), nlohmann::json::parse(R"(["ar","Arabic"])"));
    EXPECT_EQ(list[19], nlohmann::json::parse(R"(["ko","Korean"])"));
    EXPECT_EQ(list[20], nlohmann::json::parse(R"(["ms","Malay"])"));
    EXPECT_EQ(list[32], nlohmann::json::parse(R"(["zh-TW","Traditional Chinese"])"));
    EXPECT_EQ(list.back(), nlohmann::json::parse(R"(["vi","Vietnamese"])"));
    std::vector<std::string> codes;
    for (const auto& pair : list) codes.push_back(pair[0]);
    // adjacent_find sees only neighbours, so the codes are sorted first to bring duplicates
    // together.
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(std::adjacent_find(codes.begin(), codes.end()), codes.end());
}

// ---- the idle check ------------------------------------------------------------------------------

TEST(EnsureIdleForDelete, RefusesWhileASessionOrADownloadRuns) {
    // The last row fixes the precedence: when both are running, the session's message wins.
    struct Case {
        bool live, download;
        std::string answer;
    } cases[] = {
        {false, false, "(success)"},
        {true, false, "stop listening first"},
        {false, true, "wait for the running download to finish (or cancel it) first"},
        {true, true, "stop listening first"},
    };
    for (const auto& c : cases) {
        vl::IdleChecks checks{[&] { return c.live; }, [&] { return c.download; }};
        EXPECT_EQ(error_of(vl::ensure_idle_for_delete(checks)), c.answer) << c.live << c.download;
    }
    // Checks that are not set count as idle.
    EXPECT_EQ(error_of(vl::ensure_idle_for_delete({})), "(success)");
}

// ---- deleting the language-model files -----------------------------------------------------------

// A worker that holds its models until asked to unload, then lets go on its own thread; or, when
// `stuck`, never does.
class FakeWorker {
public:
    // The log is held by reference and must outlive the worker; the tests pass the fixture's log,
    // which outlives their local workers.
    explicit FakeWorker(std::vector<std::string>& log, std::string name, bool stuck = false)
        : log_(log), name_(std::move(name)), stuck_(stuck) {}
    // Destroying a thread that is still joinable would terminate the program.
    ~FakeWorker() {
        if (thread_.joinable()) thread_.join();
    }
    // Both callbacks capture this, so the worker must stay in place for as long as the returned
    // seam is used.
    vl::ModelWorker seam() {
        return {.request_unload =
                    [this] {
                        // Logged before the stuck check, so a request that is ignored still shows
                        // up in the log.
                        log_.push_back(name_ + " unload");
                        if (stuck_) return;
                        // A second request may find the earlier thread finished but not joined,
                        // and assigning over a joinable thread terminates the program.
                        if (thread_.joinable()) thread_.join();
                        thread_ = std::thread([this] { up_ = false; });
                    },
                .is_up = [this] { return up_.load(); }};
    }
    bool up() const { return up_; }

private:
    std::vector<std::string>& log_;
    std::string name_;
    bool stuck_;
    // Atomic because thread_ clears it while is_up reads it from the polling side.
    std::atomic<bool> up_{true};
    std::thread thread_;
};

class DeleteAiModelsTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("XDG_DATA_HOME", (scratch.path() / "local").c_str(), 1); }

    // The short limit makes a stuck worker fail after about 100 ms.
    vl::AiModelWorkers workers(FakeWorker& llm, FakeWorker& speak) {
        return {.llm = llm.seam(), .speak = speak.seam(), .poll_interval = std::chrono::milliseconds(1),
                .wait_limit = std::chrono::milliseconds(100)};
    }

    ScratchDir scratch{"ai-models"};
    // Initialised from scratch, which therefore has to be declared first.
    fs::path llm_dir = scratch.path() / "local" / "com.olvenmark.stt" / "llm";
    std::vector<std::string> log;
};

TEST_F(DeleteAiModelsTest, UnloadsBothWorkersThenDeletesTheModelsAndVoicePacks) {
    EXPECT_EQ(vl::llm_data_dir(), llm_dir);
    // The names come from the list under test, so an added model is covered here without an edit.
    for (auto name : vl::llm_model_files) write_file(llm_dir / name, "gguf");
    write_file(llm_dir / "tts" / "kokoro" / "model.onnx", "onnx");
    write_file(llm_dir / "bin" / "libllama.so", "runtime");
    write_file(llm_dir / "other.gguf", "kept");

    FakeWorker llm(log, "llm"), speak(log, "speak");
    ASSERT_EQ(error_of(vl::delete_ai_models(workers(llm, speak), vl::llm_data_dir())), "(success)");
    EXPECT_EQ(log, (std::vector<std::string>{"llm unload", "speak unload"}));
    EXPECT_FALSE(llm.up());
    EXPECT_FALSE(speak.up());
    std::vector<std::string> left;
    // Directory order is unspecified, hence the sort. other.gguf survives, which shows that models
    // are deleted by listed name and not by extension; bin is kept too.
    for (const auto& item : fs::directory_iterator(llm_dir)) left.push_back(item.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"bin", "other.gguf"}));
}

TEST_F(DeleteAiModelsTest, MissingFilesAndFoldersAreSkipped) {
    FakeWorker llm(log, "llm"), speak(log, "speak");
    EXPECT_EQ(error_of(vl::delete_ai_models(workers(llm, speak), llm_dir)), "(success)") << "no folder";
    // The same workers are asked again although they are already down, which must succeed as well.
    EXPECT_EQ(error_of(vl::delete_ai_models(workers(llm, speak), std::nullopt)), "(success)") << "no data folder";
    EXPECT_EQ(error_of(vl::delete_ai_models({}, llm_dir)), "(success)") << "no workers at all";

    write_file(llm_dir / "Hy-MT2-7B-Q4_K_M.gguf", "gguf");
    write_file(llm_dir / "tts" / "voice.bin", "voice");
    EXPECT_EQ(error_of(vl::delete_ai_models({}, llm_dir)), "(success)");
    // The tts folder itself is gone, but its parent stays.
    EXPECT_TRUE(fs::is_empty(llm_dir));
}

TEST_F(DeleteAiModelsTest, AWorkerThatNeverUnloadsStopsTheDeletion) {
    for (auto name : vl::llm_model_files) write_file(llm_dir / name, "gguf");
    {
        FakeWorker llm(log, "llm", /*stuck=*/true), speak(log, "speak");
        EXPECT_EQ(error_of(vl::delete_ai_models(workers(llm, speak), llm_dir)),
                  "the AI model is still busy; try again in a moment");
        // The voice worker was not even asked: waiting for the first one failed and ended the run.
        EXPECT_EQ(log, (std::vector<std::string>{"llm unload"}));
    }
    // Both blocks share the fixture's log, so it is emptied between them.
    log.clear();
    {
        FakeWorker llm(log, "llm"), speak(log, "speak", /*stuck=*/true);
        EXPECT_EQ(error_of(vl::delete_ai_models(workers(llm, speak), llm_dir)),
                  "the spoken translation voice is still busy; try again in a moment");
        EXPECT_EQ(log, (std::vector<std::string>{"llm unload", "speak unload"}));
    }
    // In both blocks the wait failed before any deletion began, so no model file is missing.
    for (auto name : vl::llm_model_files) EXPECT_TRUE(fs::exists(llm_dir / name)) << name;
}

TEST_F(DeleteAiModelsTest, AFileThatCannotBeDeletedEndsTheRunAndKeepsWhatWasDone) {
    write_file(llm_dir / "Hy-MT2-1.8B-Q4_K_M.gguf", "gguf");
    // A non-empty folder under a model's name makes its removal fail. The files around it show the
    // order: the 1.8B model goes first and stays deleted, while the gemma file is not reached.
    write_file(llm_dir / "Hy-MT2-7B-Q4_K_M.gguf" / "inside", "a folder in the file's place");
    write_file(llm_dir / "gemma-4-E2B-it-Q4_K_M.gguf", "gguf");
    EXPECT_EQ(error_of(vl::delete_ai_models({}, llm_dir)),
              "could not delete Hy-MT2-7B-Q4_K_M.gguf: Directory not empty (os error 39)");
    EXPECT_FALSE(fs::exists(llm_dir / "Hy-MT2-1.8B-Q4_K_M.gguf"));
    EXPECT_TRUE(fs::exists(llm_dir / "gemma-4-E2B-it-Q4_K_M.gguf"));
}

}  // namespace
