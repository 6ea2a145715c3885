// A direct dictation sink into another application's text entry on a private X display:
// typing as text arrives, pasting at the end of each utterance, and holding text back while
// the hotkey's modifiers are down.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "input/dictation.h"
#include "shell/hotkey.h"
#include "tests/inject/x_session.h"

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

// While the hotkey's own key is down its grab takes every key event, the synthetic ones of the
// typing too: push-to-talk on "F9", and the default shortcut with Ctrl and Shift let go before
// Space. What is dictated meanwhile waits and is typed once the key is up.
TEST_F(Dictation, TextDictatedWhileTheHotkeyIsHeldIsTypedAfterItsRelease) {
    struct Case {
        const char* hotkey;
        const char* down;
        const char* released_first;  // keys let go before the dictation ends
        const char* released_last;
    };
    for (const Case& c : {Case{"F9", "F9", nullptr, "F9"}, Case{"Ctrl+Shift+Space", "ctrl+shift+space", "ctrl+shift", "space"}}) {
        SCOPED_TRACE(c.hotkey);
        TextWindow window;
        ASSERT_TRUE(register_hotkey(c.hotkey, [](HotkeyEvent) {}).has_value());
        ASSERT_EQ(XSession::run({"/usr/bin/xdotool", "keydown", c.down}), 0);
        if (c.released_first) {
            ASSERT_EQ(XSession::run({"/usr/bin/xdotool", "keyup", c.released_first}), 0);
        }
        auto made = DirectDictation::start(false);
        ASSERT_TRUE(made.has_value()) << made.error();
        DirectDictation& sink = **made;
        Result<> step;
        test::run_beside_main_loop([&] {
            step = sink.push_text("said while held, ");
            if (step) step = sink.flush();
        });
        ASSERT_TRUE(step.has_value()) << step.error();
        EXPECT_EQ(sink.injector().type_buffer, "said while held, ") << "typing now would go to the grab";
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            (void)XSession::run({"/usr/bin/xdotool", "keyup", c.released_last});
        });
        test::run_beside_main_loop([&] {
            step = sink.push_text("and the end");
            sink.finish();
        });
        release.join();
        EXPECT_EQ(window.wait_for("said while held, and the end"), "said while held, and the end");
        ungrab_hotkey();
    }
}

// The last injection with the hotkey's key still down after its 5 s wait: not typed into the
// grab and reported as done, but refused with the text still buffered.
TEST_F(Dictation, LastInjectionIntoTheHotkeysGrabIsNotReportedDone) {
    ASSERT_TRUE(register_hotkey("F9", [](HotkeyEvent) {}).has_value());
    ASSERT_EQ(XSession::run({"/usr/bin/xdotool", "keydown", "F9"}), 0);
    auto keyboard = Keyboard::open();
    ASSERT_TRUE(keyboard.has_value()) << keyboard.error();
    TextInjector injector;
    injector.keyboard = std::move(*keyboard);
    injector.type_buffer = "kept";
    testing::internal::CaptureStderr();
    Result<> last;
    test::run_beside_main_loop([&] { last = inject_final(injector); });
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(XSession::run({"/usr/bin/xdotool", "keyup", "F9"}), 0);
    ungrab_hotkey();
    ASSERT_FALSE(last.has_value());
    EXPECT_EQ(last.error(), hotkey_held_text);
    EXPECT_EQ(injector.type_buffer, "kept");
}

struct Events : EventTarget {
    std::mutex mutex;
    std::vector<std::string> seen;
    Result<> emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(mutex);
        seen.push_back(std::string(event) + " " + payload);
        return {};
    }
};

// The clip-mode session of the inference worker with this area's sink: each loud clip's text
// is typed into the focused window, the last one when the audio ends. A translated dictation
// is typed untranslated.
TEST_F(Dictation, WorkerSessionTypesEachClip) {
    TextWindow window;
    Events events;
    WorkerStatus status;
    int clips = 0;
    ClipTranscriber transcriber = [&](std::span<const float>) -> Result<std::string> {
        return ++clips == 1 ? std::string("Première phrase.") : std::string("第二句");
    };
    auto [audio_sender, audio] = make_channel<AudioChunk>();
    DictationOptions options{false, std::string("de")};
    AudioChunk loud(2560, 0.5f), quiet(2560, 0.0f);
    for (int i = 0; i < 3; ++i) (void)audio_sender.send(loud);
    for (int i = 0; i < 9; ++i) (void)audio_sender.send(quiet);  // a pause ends the first clip
    for (int i = 0; i < 3; ++i) (void)audio_sender.send(loud);
    audio_sender.reset();  // the end of the audio ends the second
    test::run_beside_main_loop([&] {
        run_dictation(events, status, transcriber, std::move(audio), options, std::nullopt,
                      [](EventTarget& app, const DictationOptions& o) { return start_dictation_sink(app, o); });
    });
    EXPECT_EQ(status.get().state, "ready");
    EXPECT_EQ(window.wait_for("Première phrase.第二句"), "Première phrase.第二句");
    for (const auto& e : events.seen) EXPECT_EQ(e.find("inject:error"), std::string::npos) << e;
}

}  // namespace
}  // namespace vl
