// Crash reports. Each fault runs in a child: the test binary re-executes itself (threadsafe
// death tests) and the parent looks at what the child left in a private folder.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/thread.h"
#include "telemetry/crash_report.h"
#include "test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;
using telemetry_test::read_file;

namespace {

// Gives one environment variable a value for a scope and puts back what was there before. The old
// value is read before anything changes, and an empty `old` records that the variable was unset,
// so the destructor removes it again instead of leaving it set to "".
struct EnvGuard {
    std::string name;
    std::optional<std::string> old;
    EnvGuard(std::string n, const char* value) : name(std::move(n)) {
        if (const char* v = getenv(name.c_str())) old = v;
        // A null `value` makes the variable absent, which is a different case from an empty one.
        if (value)
            setenv(name.c_str(), value, 1);
        else
            unsetenv(name.c_str());
    }
    ~EnvGuard() {
        if (old)
            setenv(name.c_str(), old->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

// A panic that is caught, then the child ends with code 3.
[[noreturn]] void panic_caught_then_exit(const std::string& message) {
    try {
        vl::panic(message);
    } catch (const vl::Panic&) {
    }
    // _Exit skips atexit handlers and static destructors, so the child ends right here and code 3
    // tells the parent that the panic could be caught.
    std::_Exit(3);
}

// Accepts a fatal signal as well as a nonzero exit code, for faults where the way the child dies
// does not matter as long as it does not end normally with 0.
bool did_not_succeed(int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }

// The folder is made by the parent; the re-executed child finds it through the environment.
class CrashReport : public ::testing::Test {
protected:
    // Runs in the parent and again in the re-executed child. Without the variable this is the
    // parent, which makes the folder and exports its path; the child inherits the variable and so
    // works in the same folder.
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (const char* d = getenv("VELLORAN_CRASH_TEST_DIR")) {
            dir = d;
        } else {
            // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and
            // afterwards `pattern` holds the real name.
            std::string pattern = (fs::temp_directory_path() / "velloran-crash-XXXXXX").string();
            ASSERT_NE(mkdtemp(pattern.data()), nullptr);
            dir = pattern;
            setenv("VELLORAN_CRASH_TEST_DIR", dir.c_str(), 1);
        }
        // The subfolder is only named here, not created, so a test can tell whether the hook made
        // it. Tests that need it beforehand create it themselves.
        folder = dir / "telemetry";
        report = folder / "crash-pending.json";
    }
    // A child that ends inside its death test never gets here, so the folder survives for the
    // parent to look at. Removing the variable makes the next test's SetUp create a fresh folder
    // instead of reusing this path.
    void TearDown() override {
        unsetenv("VELLORAN_CRASH_TEST_DIR");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // A missing report reads as an empty string, which json::parse rejects with an exception, so a
    // test that expects a report fails here when there is none.
    json stored() { return json::parse(read_file(report)); }

    fs::path dir, folder, report;
};

}  // namespace

TEST(ScrubUserPaths, Table) {
    struct Case {
        const char* profile;
        const char* home;
        const char* username;
        const char* user;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"C:\\Users\\alice", nullptr, "alice", nullptr, "open C:\\Users\\alice\\notes.txt", "open ~\\notes.txt"},
        {"C:\\Users\\alice", nullptr, "alice", nullptr, "open C:/Users/alice/notes.txt", "open ~/notes.txt"},
        {"C:\\Users\\alice", nullptr, "alice", nullptr, "D:\\data\\alice\\x", "D:\\data\\~\\x"},
        {"C:\\Users\\alice", nullptr, "alice", nullptr, "c:\\users\\alice\\x", "c:\\users\\~\\x"},
        {nullptr, "/home/bob", nullptr, "bob", "at /home/bob/src/a.cpp and /srv/bob/x", "at ~/src/a.cpp and /srv/~/x"},
        {nullptr, "/home/bob", nullptr, "bob", "bob said /home/bobby", "bob said ~by"},
        {nullptr, "/ab", nullptr, "bo", "/ab/c and /x/bo/y", "/ab/c and /x/bo/y"},
        {nullptr, nullptr, nullptr, nullptr, "/home/x/y", "/home/x/y"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.in);
        // All four variables are set or removed for every row, so the real ones of the account
        // running the tests cannot influence the result.
        EnvGuard a("USERPROFILE", c.profile), b("HOME", c.home), d("USERNAME", c.username), e("USER", c.user);
        EXPECT_EQ(vl::scrub_user_paths(c.in), c.out);
    }
}

TEST(CrashReportFormat, OrderEscapesAndCuts) {
    vl::CrashReport r{"say \"hi\"\n\\", "a.cpp:1:2", "main", "0: f\n"};
    EXPECT_EQ(vl::crash_report_json(r),
              R"({"message":"say \"hi\"\n\\","location":"a.cpp:1:2","thread":"main","backtrace":"0: f\n"})");
    std::string ascii(3000, 'x');
    EXPECT_EQ(vl::cut_at_char_boundary(ascii, 2000).size(), 2000u);
    // Bytes 2000 and 2001 are the two halves of one character. Cutting at 2000 would keep the
    // first half alone, so the result drops back to 1999 bytes.
    std::string multi = std::string(1999, 'x') + "\xC3\xA9" + "tail";  // é straddles byte 2000
    EXPECT_EQ(vl::cut_at_char_boundary(multi, 2000), std::string(1999, 'x'));
    EXPECT_EQ(vl::cut_at_char_boundary("short", 2000), "short");
}

TEST_F(CrashReport, CaughtPanicLeavesReport) {
    EXPECT_EXIT(
        {
            EnvGuard home("HOME", "/home/tester");
            vl::install_crash_hook(folder, true);
            try {
                // The exception must carry the message untouched while the stored report has the
                // home folder replaced. The child checks the first with its exit code, 3 or 4, and
                // the parent checks the second in the file.
                vl::panic("cannot open /home/tester/secret.wav");
            } catch (const vl::Panic& p) {
                std::_Exit(std::string(p.what()) == "cannot open /home/tester/secret.wav" ? 3 : 4);
            }
        },
        ::testing::ExitedWithCode(3), "thread 'main' panicked at .*crash_report_test.cpp:[0-9]+:[0-9]+: cannot open");
    auto j = stored();
    EXPECT_EQ(j["message"], "cannot open ~/secret.wav");
    EXPECT_TRUE(j["location"].get<std::string>().find("crash_report_test.cpp:") != std::string::npos);
    EXPECT_EQ(j["thread"], "main");
    EXPECT_FALSE(j["backtrace"].get<std::string>().empty());
    // Compact, members in order, no line end.
    std::string text = read_file(report);
    // The order is checked on the raw text because a parsed json object sorts its keys and would
    // hide it.
    EXPECT_TRUE(text.starts_with("{\"message\":\"cannot open ~/secret.wav\",\"location\":\""));
    EXPECT_EQ(text.back(), '}');
    EXPECT_LT(text.find("\"thread\""), text.find("\"backtrace\""));
}

// Reports are on at installation and switched off afterwards, so the hook has to look at the
// switch when the panic happens. The panic line still goes to stderr.
TEST_F(CrashReport, OffLeavesNoFileButStillPrints) {
    EXPECT_EXIT(
        {
            vl::install_crash_hook(folder, true);
            vl::set_crash_reports_on(false);
            panic_caught_then_exit("quiet");
        },
        ::testing::ExitedWithCode(3), "panicked at .*: quiet");
    EXPECT_FALSE(fs::exists(report));
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(CrashReport, WaitingReportIsKept) {
    fs::create_directories(folder);
    // The temporary stream closes at the end of this statement, so "first" is on disk before the
    // child starts. The child repeats the write with the same content.
    std::ofstream(report) << "first";
    EXPECT_EXIT(
        {
            vl::install_crash_hook(folder, true);
            panic_caught_then_exit("second");
        },
        ::testing::ExitedWithCode(3), "second");
    EXPECT_EQ(read_file(report), "first");
}

// (One fault per test: the re-executed child runs the test body again up to its fault.)
TEST_F(CrashReport, FolderOfThatNameSuppressesReports) {
    // A directory occupies the report's path. Creating it again in the child is harmless, since
    // create_directories accepts a folder that already exists.
    fs::create_directories(report);
    EXPECT_EXIT(
        {
            vl::install_crash_hook(folder, true);
            panic_caught_then_exit("third");
        },
        ::testing::ExitedWithCode(3), "third");
    EXPECT_TRUE(fs::is_directory(report));
    EXPECT_TRUE(fs::is_empty(report));
}

TEST_F(CrashReport, RealSegfaultWritesReport) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer takes SIGSEGV for itself; the normal build runs this";
#endif
    // The pointer itself is volatile, so the compiler cannot see that it is null and drop or
    // replace the store. The empty pattern puts no demand on stderr.
    EXPECT_EXIT(
        {
            vl::install_crash_hook(folder, true);
            vl::set_current_thread_name("worker-x");
            volatile int* volatile nowhere = nullptr;
            *nowhere = 1;
        },
        did_not_succeed, "");
    auto j = stored();
    EXPECT_EQ(j["message"], "fatal signal SIGSEGV");
    EXPECT_EQ(j["thread"], "worker-x");
    EXPECT_FALSE(j["backtrace"].get<std::string>().empty());
}

// Uses up the stack without ever returning; the frame keeps the compiler from making it a loop.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
int overflow_stack(int depth) {
    // Each call takes at least 4 KiB, so a stack of 8 MiB, for example, is used up within 2048
    // calls.
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    // Reading the frame after the call returns means the call is not the last step, so it cannot
    // be turned into a jump.
    return overflow_stack(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop

TEST_F(CrashReport, StackOverflowOnAThreadWritesReport) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer takes SIGSEGV for itself; the normal build runs this";
#endif
    // A signal handler cannot run on a stack that is already full, so a report from this thread
    // shows that the handler had other memory to run on.
    EXPECT_EXIT(
        {
            vl::install_crash_hook(folder, true);
            auto thread = vl::start_thread("deep-worker", [] { (void)overflow_stack(0); });
            if (thread) thread->join();
        },
        did_not_succeed, "");
    auto j = stored();
    EXPECT_EQ(j["message"], "fatal signal SIGSEGV");
    EXPECT_EQ(j["thread"], "deep-worker");
}

// Switching reports off must not swallow the signal: the child still has to die from SIGABRT
// itself, not from an ordinary exit.
TEST_F(CrashReport, AbortWithReportsOffWritesNothing) {
    EXPECT_EXIT(
        {
            vl::install_crash_hook(folder, false);
            std::abort();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_FALSE(fs::exists(report));
}

// An exception that leaves a thread function ends in std::terminate, so the report has to be made
// on that path. Its what() text becomes the message, and a thread that was never given a name is
// reported as "unnamed".
TEST_F(CrashReport, UncaughtExceptionOnThread) {
    EXPECT_EXIT(
        {
            vl::install_crash_hook(folder, true);
            std::thread([] { throw std::runtime_error("escaped"); }).join();
        },
        did_not_succeed, "");
    auto j = stored();
    EXPECT_EQ(j["message"], "escaped");
    EXPECT_EQ(j["thread"], "unnamed");
}

TEST_F(CrashReport, LongMessageIsCut) {
    EXPECT_EXIT(
        {
            vl::install_crash_hook(folder, true);
            panic_caught_then_exit(std::string(3000, 'm'));
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(stored()["message"], std::string(2000, 'm'));
}

TEST_F(CrashReport, NonTextPayloadOnNamedThread) {
    EXPECT_EXIT(
        {
            vl::install_crash_hook(folder, true);
            std::thread([] {
                vl::set_current_thread_name("telemetry");
                // The hook is called directly, without a throw, so the thread returns normally and
                // the child goes on to exit with 3.
                vl::run_panic_hook(vl::PanicInfo{{}, false, "x.cpp:1:1"});
            }).join();
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(3), "non-string panic payload");
    EXPECT_EQ(stored()["message"], "non-string panic payload");
    EXPECT_EQ(stored()["thread"], "telemetry");
}

// The child moves into the empty folder first. If an empty folder name were treated as a relative
// path, the report would land there and the emptiness checks in child and parent would notice it.
TEST_F(CrashReport, NoFolderKeepsReportInMemory) {
    fs::create_directories(folder);
    EXPECT_EXIT(
        {
            fs::current_path(folder);
            vl::install_crash_hook("", true);
            try {
                vl::panic("in memory");
            } catch (const vl::Panic&) {
            }
            auto kept = vl::take_memory_crash_report();
            bool ok = kept && kept->find("\"message\":\"in memory\"") != std::string::npos && fs::is_empty(".");
            std::_Exit(ok ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), "in memory");
    EXPECT_TRUE(fs::is_empty(folder));
}

// This test has no fixture, so it sets the death test style itself. The child is a fresh process
// in which no hook was installed by another test.
TEST(CrashHook, NotInstalledMeansDefaultOutputOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            panic_caught_then_exit("before setup");
        },
        ::testing::ExitedWithCode(3), "\\[panic\\] thread 'main' panicked at .*: before setup");
}
