// Typing and pasting into another application's text entry on a private X display, with real
// key events, a real window manager and the real clipboard.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include "input/inject.h"
#include "x_session.h"

namespace vl {
namespace {

using test::TextWindow;
using test::XSession;

XSession& session() {
    static XSession s;
    return s;
}

TextInjector make_injector(bool use_paste) {
    auto keyboard = Keyboard::open();
    EXPECT_TRUE(keyboard.has_value()) << keyboard.error();
    TextInjector injector;
    injector.keyboard = std::move(*keyboard);
    injector.use_paste = use_paste;
    return injector;
}

class Inject : public ::testing::Test {
protected:
    void SetUp() override { (void)session(); }
};

TEST_F(Inject, TypesAnyUnicodeTextExactly) {
    TextWindow window;
    TextInjector injector = make_injector(false);
    // Accents, CJK, emoji above U+FFFF, symbols; repeated so that a race in remapping shows.
    const std::string piece = "Grüße, naïve café — 你好世界 😀👍 ½ € ok. ";
    std::string expected;
    for (int round = 0; round < 6; ++round) {
        expected += piece;
        injector.type_buffer = piece;
        Result<> typed;
        test::run_beside_main_loop([&] { typed = inject_text(injector, false); });
        ASSERT_TRUE(typed.has_value()) << typed.error();
        EXPECT_TRUE(injector.type_buffer.empty());
        ASSERT_EQ(window.wait_for(expected), expected) << "round " << round;
    }
}

// A busy program reads its key events late, and with them the key mapping as it is by then.
TEST_F(Inject, TypesExactlyIntoAProgramThatReadsItsInputLate) {
    TextWindow window({"--stall", "800"});
    TextInjector injector = make_injector(false);
    const std::string text = "the quick brown fox jumps over the lazy dog, then naïve café 你好";
    injector.type_buffer = text;
    Result<> typed;
    test::run_beside_main_loop([&] { typed = inject_text(injector, false); });
    ASSERT_TRUE(typed.has_value()) << typed.error();
    EXPECT_EQ(window.wait_for(text), text);
}

TEST_F(Inject, HeldModifierKeepsTextUntilReleasedAndTheLastInjectionWaits) {
    TextWindow window;
    TextInjector injector = make_injector(false);
    ASSERT_EQ(XSession::run({"/usr/bin/xdotool", "keydown", "ctrl"}), 0);
    ASSERT_TRUE(injector.keyboard->modifier_held());

    injector.type_buffer = "held";
    ASSERT_TRUE(inject_text(injector, false).has_value());
    EXPECT_EQ(injector.type_buffer, "held") << "nothing may be typed while Ctrl is down";

    injector.type_buffer += " back";
    Result<> final_result = fail("not run");
    std::atomic<bool> finished = false;
    std::thread last([&] {
        final_result = inject_final(injector);
        finished = true;
    });
    // The last injection waits for the key; once it is let go the text goes out unmodified.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(finished.load());
    ASSERT_EQ(XSession::run({"/usr/bin/xdotool", "keyup", "ctrl"}), 0);
    test::spin_until([&] { return finished.load(); });
    last.join();
    ASSERT_TRUE(final_result.has_value()) << final_result.error();
    EXPECT_EQ(window.wait_for("held back"), "held back");
}

TEST_F(Inject, RefusesNulAndLeavesBlankPasteBuffered) {
    TextInjector typing = make_injector(false);
    typing.type_buffer = std::string("a\0b", 3);
    Result<> typed = inject_text(typing, true);
    ASSERT_FALSE(typed.has_value());
    EXPECT_EQ(typed.error(), typing_blocked_text);
    EXPECT_TRUE(typing.type_buffer.empty());

    TextInjector pasting = make_injector(true);
    pasting.paste_buffer = "  \t ";
    EXPECT_TRUE(inject_text(pasting, true).has_value());
    EXPECT_EQ(pasting.paste_buffer, "  \t ");
}

// What the clipboard holds before a paste, put there by another client (xclip), and read back
// afterwards through the same target.
struct ClipboardCase {
    const char* name;
    const char* target;
    int stall_ms = 0;  // how long the target stalls before it reads the Ctrl+V
};

class PasteRestores : public Inject, public ::testing::WithParamInterface<ClipboardCase> {};

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_P(PasteRestores, TheUsersClipboard) {
    const ClipboardCase& c = GetParam();
    auto dir = session().dir();
    auto original = dir / (std::string("original-") + c.name + ".png");
    if (std::string(c.target) == "image/png")
        ASSERT_EQ(XSession::run({"/usr/bin/convert", "-size", "7x5", "xc:#3366cc", original.string()}), 0);
    else
        std::ofstream(original) << "the user's own text ✓";
    // xclip serves the clipboard from the background until another owner takes it.
    ASSERT_EQ(XSession::run({"/bin/sh", "-c", "xclip -selection clipboard -t " + std::string(c.target) + " -i '" +
                                                  original.string() + "' >/dev/null 2>&1 &"}),
              0);
    test::spin_until([&] {
        return XSession::run({"/bin/sh", "-c", "xclip -selection clipboard -t TARGETS -o | grep -qx " +
                                                   std::string(c.target)}) == 0;
    });

    TextWindow window(c.stall_ms ? std::vector<std::string>{"--stall", std::to_string(c.stall_ms)}
                                 : std::vector<std::string>{});
    TextInjector injector = make_injector(true);
    injector.paste_buffer = " pasted — 日本語 ";
    Result<> pasted;
    int read_back = -1;
    auto copy = dir / (std::string("restored-") + c.name);
    test::run_beside_main_loop([&] {
        pasted = inject_text(injector, false);
        read_back = XSession::run({"/bin/sh", "-c", "xclip -selection clipboard -t " + std::string(c.target) +
                                                        " -o > '" + copy.string() + "'"});
    });
    ASSERT_TRUE(pasted.has_value()) << pasted.error();
    EXPECT_TRUE(injector.paste_buffer.empty());
    EXPECT_EQ(window.wait_for(" pasted — 日本語 "), " pasted — 日本語 ");
    ASSERT_EQ(read_back, 0);
    EXPECT_EQ(read_file(copy), read_file(original));
}

INSTANTIATE_TEST_SUITE_P(Clipboard, PasteRestores,
                         ::testing::Values(ClipboardCase{"Image", "image/png"}, ClipboardCase{"Text", "UTF8_STRING"},
                                           ClipboardCase{"TextSlowTarget", "UTF8_STRING", 700}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vl
