// Spoken translation in the real application: a live session with it on reads a sentence aloud
// on the speech output, and a microphone that hears that output is silenced while it plays.
#include "basic_voices.h"

using namespace e2e;

TEST_F(Journey, ASpokenSentenceIsHeardAndTheMicrophoneThatHearsItStaysSilent) {
    install_basic_voices(home_ / "data");
    ASSERT_FALSE(HasFatalFailure());
    // The microphone hears the speakers, where the voice plays.
    ASSERT_TRUE(pulse_->add_virtual_mic("mic", "Test Mic", "speakers"));
    std::ofstream(settings_file()) << R"({"speakTranslation": true, "translateLang": "de"})";
    // Diagnostics mode: the voice's timing lines also go to a file the test can watch.
    auto app = start({}, {"STT_SPEAK_DUMP=1"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app->wait_for("main", ready));

    EXPECT_EQ(app->invoke("start_listening", {{"device", "Test Mic"}, {"lang", nullptr}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(app->wait_for("main", listening));

    auto recording = pulse_->start_recording("speakers.monitor", 48000, 1);
    ASSERT_TRUE(recording) << recording.error();
    EXPECT_EQ(app->invoke("speak_sentence", {{"id", 1}, {"lang", "de"}, {"text", "Guten Morgen, wie geht es dir heute?"}}),
              json({{"ok", nullptr}}));
    const fs::path timings = home_ / "data/com.olvenmark.stt/speak/timings.log";
    EXPECT_TRUE(eventually([&] { return read_file(timings).find("[speak] #1 engine=Basic lang=de ") != std::string::npos; }))
        << read_file(timings);
    std::this_thread::sleep_for(4s);
    auto heard = recording->stop();
    ASSERT_TRUE(heard) << heard.error();
    float peak = 0;
    for (float x : *heard) peak = std::max(peak, std::abs(x));
    EXPECT_GT(peak, 0.05f) << "the sentence is not heard on the speakers";
    // The captions of the microphone stayed empty: it heard only silence while the voice played.
    EXPECT_EQ(app->eval("main", "return document.querySelectorAll('.transcript .line').length;")["value"], 0)
        << app->text();

    EXPECT_EQ(app->invoke("stop_listening"), json({{"ok", nullptr}}));
    EXPECT_EQ(app->quit(), 0);
    EXPECT_NE(app->log().find("[speak] prepared (microphone gate on)\n"), std::string::npos) << app->log();
}
