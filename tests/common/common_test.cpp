/*
 * Tests the shared building blocks: channels between threads, dynamic libraries, child processes
 * with pipes, UTF-8 text and the data directories. The channel tests use real threads with short
 * sleeps that make the blocking path likely, but their results hold whichever thread comes first.
 * The process and library tests run against standard Linux programs and `libm`. The path test
 * changes the environment of the whole process, so it must not run beside other threads that read
 * it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/channel.h"
#include "common/dynlib.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/text.h"

using namespace std::chrono_literals;

TEST(Channel, ReceiverDrainsPendingValuesAfterLastSenderGoes) {
    auto [tx, rx] = vl::make_channel<int>();
    // A second sender on the same channel: the channel closes only when both are gone.
    auto tx2 = tx;
    // With senders alive, nothing waiting is `empty`; the same call gives `closed` at the end of
    // the test.
    EXPECT_EQ(rx.try_recv().error(), vl::RecvError::empty);
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx2.send(2));
    tx.reset();
    tx2.reset();
    // Closing does not discard: 1 and 2 were sent before the last sender went and still come out
    // in order.
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_EQ(rx.try_recv().error(), vl::RecvError::closed);
    EXPECT_EQ(rx.recv_for(10ms).error(), vl::RecvError::closed);
}

TEST(Channel, SendToDroppedReceiverHandsTheValueBack) {
    auto [tx, rx] = vl::make_channel<std::string>();
    rx.close();
    auto sent = tx.send("kept");
    ASSERT_FALSE(sent);
    // The error is the value itself, so a caller can keep or redirect what could not be delivered.
    EXPECT_EQ(sent.error(), "kept");
    auto tried = tx.try_send("again");
    ASSERT_FALSE(tried);
    // `try_send` can fail for two reasons, so its error carries the kind beside the value.
    EXPECT_EQ(tried.error().kind, vl::TrySendError<std::string>::closed);
    EXPECT_EQ(tried.error().value, "again");
}

TEST(Channel, BoundedChannelRefusesWhenFullAndBlocksUntilRoom) {
    auto [tx, rx] = vl::make_bounded_channel<int>(2);
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx.try_send(2));
    auto full = tx.try_send(3);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, vl::TrySendError<int>::full);
    EXPECT_EQ(full.error().value, 3);

    // The thread owns a copy of the sender. Both places are taken, so this send has to wait for
    // the first `recv`.
    std::thread producer([tx = tx]() mutable { EXPECT_TRUE(tx.send(4)); });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rx.recv(), 1);
    // Joining before 2 is received shows that one freed place is enough; a sender that missed the
    // wake-up would hang here.
    producer.join();
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), 4);
}

TEST(Channel, BlockedSenderWakesWhenReceiverCloses) {
    auto [tx, rx] = vl::make_bounded_channel<int>(1);
    ASSERT_TRUE(tx.send(1));
    // The one place is taken, so the send waits until the receiver closes and must then return its
    // value. Should the thread start late, it finds the receiver closed already and gets the same
    // answer.
    std::thread producer([tx = tx]() mutable {
        auto r = tx.send(2);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), 2);
    });
    std::this_thread::sleep_for(20ms);
    rx.close();
    producer.join();
}

TEST(Channel, TimedReceiveTimesOutThenGetsValue) {
    auto [tx, rx] = vl::make_channel<int>();
    EXPECT_EQ(rx.recv_for(5ms).error(), vl::RecvError::timeout);
    // The sender moves into the thread and dies with it, so the channel may already be closed when
    // 7 is received; a pending value still comes first.
    std::thread producer([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(10ms);
        (void)tx.send(7);
    });
    auto v = rx.recv_for(2s);
    // Join before the `ASSERT`: leaving the test with a joinable thread would end the whole
    // program.
    producer.join();
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 7);
}

TEST(DynamicLibrary, MissingFileAndMissingSymbolUseTheirFrames) {
    auto missing = vl::DynamicLibrary::open("/nonexistent/libnothing.so");
    ASSERT_FALSE(missing);
    // Only the beginning is compared, because the rest is the system loader's own wording.
    EXPECT_TRUE(missing.error().starts_with("failed to load /nonexistent/libnothing.so: ")) << missing.error();

    // A name without a slash is looked up on the loader's search path, unlike the absolute path
    // above.
    auto libm = vl::DynamicLibrary::open("libm.so.6");
    ASSERT_TRUE(libm) << libm.error();
    auto cosine = libm->function<double(double)>("cos");
    ASSERT_TRUE(cosine);
    EXPECT_DOUBLE_EQ((*cosine)(0.0), 1.0);
    auto nothing = libm->symbol("no_such_symbol_here");
    ASSERT_FALSE(nothing);
    EXPECT_TRUE(nothing.error().starts_with("missing symbol no_such_symbol_here: ")) << nothing.error();
}

TEST(ChildProcess, ChildThatExitsAtOnce) {
    // By default SIGPIPE would end the test program at the write below.
    vl::ignore_sigpipe();
    auto child = vl::ChildProcess::spawn("/bin/sh", {"-c", "exit 3"},
                                         {.stdin_mode = vl::StdioMode::pipe, .stdout_mode = vl::StdioMode::pipe});
    ASSERT_TRUE(child) << child.error();
    // Waiting first makes the order certain: the shell is gone, and its end of the input pipe with
    // it, before anything is written.
    EXPECT_EQ(child->wait(), 3);
    // Its input is gone: writing fails with EPIPE instead of killing us.
    auto written = vl::write_all(child->stdin_fd().get(), std::string(1 << 20, 'x'));
    EXPECT_FALSE(written);
    // Output that ends without a byte is an empty success, not an error.
    EXPECT_EQ(vl::read_to_end(child->stdout_fd().get()).value(), "");
}

TEST(ChildProcess, PipesBothWaysAndKill) {
    auto cat = vl::ChildProcess::spawn("/bin/cat", {},
                                       {.stdin_mode = vl::StdioMode::pipe, .stdout_mode = vl::StdioMode::pipe});
    ASSERT_TRUE(cat);
    ASSERT_TRUE(vl::write_all(cat->stdin_fd().get(), "hello"));
    // Reads exactly the five bytes sent. Reading to the end would block, as `cat` keeps its output
    // open while its input is open.
    EXPECT_EQ(vl::read_exact(cat->stdout_fd().get(), 5).value(), "hello");
    // An empty optional means still running: `cat` waits for more input.
    EXPECT_EQ(cat->try_wait().value(), std::nullopt);
    cat->kill();
    // A death by signal is reported as 128 plus its number, as shells do; 9 is SIGKILL.
    EXPECT_EQ(cat->wait(), 128 + 9);

    // A program that cannot be started fails in `spawn` itself, with error 2 (no such file), and
    // not as an exit code of the child.
    auto missing = vl::ChildProcess::spawn("/nonexistent/program", {});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

TEST(ChildProcess, ReadExactReportsEarlyEnd) {
    auto echo = vl::ChildProcess::spawn("/bin/echo", {"-n", "ab"}, {.stdout_mode = vl::StdioMode::pipe});
    ASSERT_TRUE(echo);
    // Two bytes arrive where three are asked for, so the end of the stream is an error here.
    auto r = vl::read_exact(echo->stdout_fd().get(), 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unexpected end of input");
}

TEST(Text, LossyUtf8ReplacesEachMaximalInvalidSubpart) {
    // Some literals are split, as in "\xFF" "b", because a hex escape would otherwise take the
    // following `b` as another digit.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                       // truncated three-byte sequence: one U+FFFD
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vl::utf8_lossy(c.in), c.out) << c.in;
        // Text is valid exactly when the lossy conversion leaves it unchanged, so one table checks
        // both functions.
        EXPECT_EQ(vl::is_valid_utf8(c.in), c.in == c.out) << c.in;
    }
}

TEST(Text, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(vl::trim_white_space(" \t\n hi there \r\n"), "hi there");
    EXPECT_EQ(vl::trim_white_space("\xC2\xA0\xE3\x80\x80wort\xE2\x80\xAF"), "wort");  // NBSP, ideographic, NNBSP
    EXPECT_EQ(vl::trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not White_Space
    EXPECT_EQ(vl::trim_white_space("   "), "");
    EXPECT_EQ(vl::trim_white_space("\xC3\xA9"), "\xC3\xA9");
}

// Only the XDG base-directory variables and their defaults decide; Windows' folder variables (set
// for Wine, say) have no say.
TEST(Paths, XdgThenHomeWhateverAppdataSays) {
    // `roaming` and `local` are the expected base directories, without the application's folder.
    struct Case {
        const char* config;  // XDG_CONFIG_HOME; null: unset
        const char* data;    // XDG_DATA_HOME
        const char* roaming;
        const char* local;
    };
    // The last row shows that a relative path and an empty value both count as unset, so the
    // defaults under HOME apply.
    const Case cases[] = {
        {nullptr, nullptr, "/home/u/.config", "/home/u/.local/share"},
        {"/x/config", "/x/data", "/x/config", "/x/data"},
        {"relative/ignored", "", "/home/u/.config", "/home/u/.local/share"},
    };
    setenv("HOME", "/home/u", 1);
    setenv("APPDATA", "/a/roaming", 1);
    setenv("LOCALAPPDATA", "/a/local", 1);
    auto set = [](const char* name, const char* value) { value ? setenv(name, value, 1) : unsetenv(name); };
    for (const Case& c : cases) {
        // The first and the last case share this label, so a failure under it can belong to
        // either.
        SCOPED_TRACE(c.roaming);
        set("XDG_CONFIG_HOME", c.config);
        set("XDG_DATA_HOME", c.data);
        EXPECT_EQ(vl::roaming_data_dir().value(), std::string(c.roaming) + "/com.olvenmark.stt");
        EXPECT_EQ(vl::local_data_dir().value(), std::string(c.local) + "/com.olvenmark.stt");
    }
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    // Without HOME and the XDG variables there is no directory to give. The APPDATA variables are
    // still set at this point, which shows that they are no fallback either.
    EXPECT_FALSE(vl::roaming_data_dir());
    EXPECT_FALSE(vl::local_data_dir());
    unsetenv("APPDATA");
    unsetenv("LOCALAPPDATA");
}
