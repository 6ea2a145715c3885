// A direct dictation sink into another application's text entry on a private X display:
// typing as text arrives, pasting at the end of each utterance, and holding text back while
// the hotkey's modifiers are down.
#include <gtest/gtest.h>

#include "dictation.h"
#include "x_session.h"

namespace vl {
namespace {

using test::TextWindow;
using test::XSession;

XSession& session() {
    static XSession s;
    return s;
}

class Dictation : public ::testing::Test {
protected:
    void SetUp() override { (void)session(); }
};

TEST_F(Dictation, TypingGoesOutAsTextArrives) {
    TextWindow window;
    auto sink = DirectDictation::start(false);
    ASSERT_TRUE(sink.has_value()) << sink.error();
    Result<> pushed;
    test::run_beside_main_loop([&] { pushed = (*sink)->push_text("Grüß dich, "); });
    ASSERT_TRUE(pushed.has_value()) << pushed.error();
    EXPECT_EQ(window.wait_for("Grüß dich, "), "Grüß dich, ") << "typed before the utterance ends";
    test::run_beside_main_loop([&] {
        pushed = (*sink)->push_text("世界");
        if (pushed) pushed = (*sink)->flush();
        (*sink)->finish();
    });
    ASSERT_TRUE(pushed.has_value()) << pushed.error();
    EXPECT_EQ(window.wait_for("Grüß dich, 世界"), "Grüß dich, 世界");
}

TEST_F(Dictation, PasteWaitsForTheUtteranceAndForHeldModifiers) {
    TextWindow window;
    auto made = DirectDictation::start(true);
    ASSERT_TRUE(made.has_value()) << made.error();
    DirectDictation& sink = **made;
    Result<> step;
    test::run_beside_main_loop([&] {
        step = sink.push_text("first ");
        if (step) step = sink.push_text("line ");
    });
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(sink.injector().paste_buffer, "first line ") << "collected until the utterance ends";
    test::run_beside_main_loop([&] { step = sink.flush(); });
    ASSERT_TRUE(step.has_value()) << step.error();
    EXPECT_EQ(window.wait_for("first line "), "first line ");

    // Push-to-talk: Ctrl and Shift are still down while the next utterance ends.
    ASSERT_EQ(XSession::run({"/usr/bin/xdotool", "keydown", "ctrl+shift"}), 0);
    test::run_beside_main_loop([&] {
        step = sink.push_text("second");
        if (step) step = sink.flush();
    });
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(sink.injector().paste_buffer, "second") << "nothing pasted while modifiers are held";
    ASSERT_EQ(XSession::run({"/usr/bin/xdotool", "keyup", "ctrl+shift"}), 0);
    test::run_beside_main_loop([&] { sink.finish(); });
    EXPECT_TRUE(sink.injector().paste_buffer.empty());
    EXPECT_EQ(window.wait_for("first line second"), "first line second");
}

}  // namespace
}  // namespace vl
