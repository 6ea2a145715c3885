/*
 * Exercises synthesize_basic from its arguments to the decoded samples, and parse_wav on its own.
 * One test runs a real program copied into a pack; the others mostly use a fake pack, whose
 * program leaves its arguments in args.txt and its input in input.txt, and whose output and way of
 * ending are set through files in the pack. Those files must be in place before each call, since
 * the call is what starts the program.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "common/process.h"
#include "speak/basic_voice.h"
#include "tests/fixtures/speak/voice_packs.h"
#include "tests/library/scratch_dir.h"

namespace fs = std::filesystem;
using vl::fixture::error_of;
using vl::fixture::espeak_wav;

namespace {

class BasicVoice : public ::testing::Test {
protected:
    // Writing to a pipe whose reader has exited raises SIGPIPE, which by default ends the process.
    // With the signal ignored the write fails with EPIPE instead, the error that the test of a
    // program not reading its input expects.
    void SetUp() override { vl::ignore_sigpipe(); }
    ScratchDir scratch{"basic-voice"};
};

float peak(const std::vector<float>& samples) {
    float p = 0;
    for (float x : samples) p = std::max(p, std::abs(x));
    return p;
}

TEST_F(BasicVoice, SpeaksWithTheSystemProgramCopiedIntoAPack) {
    const fs::path pack = vl::fixture::make_basic_pack(scratch.path() / "basic");
    for (const char* lang : {"en", "zh-TW"}) {
        auto audio = vl::synthesize_basic(pack, lang, "f", "Hello there, this is a test.");
        ASSERT_TRUE(audio) << lang << ": " << audio.error();
        EXPECT_EQ(audio->rate, 22050u);
        EXPECT_GT(audio->samples.size(), 22050u / 2) << lang;  // more than half a second
        EXPECT_GT(peak(audio->samples), 0.05f) << lang;
    }
}

TEST_F(BasicVoice, PassesVoiceSpeedAndOneLineOfInput) {
    const fs::path pack = vl::fixture::make_fake_basic_pack(scratch.path() / "fake");
    struct Case {
        const char* lang;
        const char* style;
        const char* text;
        const char* voice;
        const char* input;
    };
    // Each line-break character becomes one space, so "a\r\nb" turns into "a", two spaces and "b",
    // and a single newline closes the input. Style f adds "+f3" to the en and de voices, while the
    // zh-TW row expects plain "cmn" although it asks for F.
    const Case cases[] = {
        {"en", "f", "a\nb", "en-us+f3", "a b\n"},
        {"en", "m", "a\r\nb", "en-us", "a  b\n"},
        {"zh", "m", "x", "cmn", "x\n"},
        {"zh-TW", "F", "x", "cmn", "x\n"},
        {"de", "f", "x", "de+f3", "x\n"},
    };
    for (const Case& c : cases) {
        auto audio = vl::synthesize_basic(pack, c.lang, c.style, c.text);
        ASSERT_TRUE(audio) << c.lang << ": " << audio.error();
        // The arguments are recorded one per line, so this comparison pins their order and number
        // as well as their values. The speed is 165 in every row.
        EXPECT_EQ(vl::fixture::read_file(pack / "args.txt"),
                  "--path=" + pack.string() + "\n-v\n" + c.voice + "\n-s\n165\n--stdin\n--stdout\n")
            << c.lang << " " << c.style;
        EXPECT_EQ(vl::fixture::read_file(pack / "input.txt"), c.input) << c.lang;
        EXPECT_EQ(audio->rate, 22050u);
        // The fake pack's initial output decodes to these two samples; 0.5 is 16384 / 32768.
        EXPECT_EQ(audio->samples, (std::vector<float>{0.0f, 0.5f}));
    }
    // Language codes are matched by case: "en" is accepted above, "EN" is refused.
    auto uncovered = vl::synthesize_basic(pack, "EN", "m", "x");
    EXPECT_EQ(error_of(uncovered, ""), "the basic voice does not cover the language code EN");
}

TEST_F(BasicVoice, ReadsOutputAndExitAsTheyCome) {
    const fs::path pack = vl::fixture::make_fake_basic_pack(scratch.path() / "fake");
    // Exactly 44 bytes, with the tag in bytes 36 to 39 and only the four size bytes behind it.
    // That is the shortest output the table accepts, and it yields no samples.
    std::string data36 = espeak_wav(22050, 1, {});
    data36.resize(44);
    data36.replace(36, 4, "data");
    std::string no_tag = espeak_wav(22050, 1, {1, 2, 3});
    no_tag.replace(36, 4, "dat!");
    std::string not_riff = espeak_wav(22050, 1, {1});
    not_riff[0] = 'r';
    struct Case {
        const char* name;
        std::string output;
        const char* end;
        std::string error;  // empty: success with `samples`
        std::vector<float> samples;
    };
    // The first two rows carry valid audio and still fail, so a bad exit outranks the output. In
    // the stereo row only the first channel is kept: 8192 / 32768 = 0.25 and -16384 / 32768 =
    // -0.5, while the final 3 is half a frame and is dropped. The row of 43 bytes is one short of
    // a full header.
    const Case cases[] = {
        {"exit 1", espeak_wav(22050, 1, {1}), "exit 1", "espeak-ng exited with exit code: 1", {}},
        {"killed", espeak_wav(22050, 1, {1}), "kill KILL", "espeak-ng exited with signal: 9", {}},
        {"stereo", espeak_wav(16000, 2, {8192, -1, -16384, -1, 3}), "exit 0", "", {0.25f, -0.5f}},
        {"43 bytes", espeak_wav(22050, 1, {}).substr(0, 43), "exit 0", "espeak-ng returned no audio", {}},
        {"not RIFF", not_riff, "exit 0", "espeak-ng returned no audio", {}},
        {"data at 36 of 44", data36, "exit 0", "", {}},
        {"no data tag", no_tag, "exit 0", "WAV without a data chunk", {}},
        {"rate 0", espeak_wav(0, 1, {1, 2}), "exit 0", "espeak-ng returned no audio", {}},
    };
    for (const Case& c : cases) {
        vl::fixture::write_file(pack / "out.bin", c.output);
        vl::fixture::set_fake_end(pack, c.end);
        testing::internal::CaptureStderr();
        auto audio = vl::synthesize_basic(pack, "en", "m", "x");
        // The capture ends before any assertion can leave the test, because gtest allows only one
        // stderr capture at a time.
        const std::string log = testing::internal::GetCapturedStderr();
        // A program that a signal ended is logged beside the error.
        EXPECT_EQ(log.find("[speak] espeak-ng ended by signal 9 (Killed)\n") != std::string::npos,
                  std::string_view(c.end) == "kill KILL")
            << c.name << ": " << log;
        if (c.error.empty()) {
            ASSERT_TRUE(audio) << c.name << ": " << audio.error();
            EXPECT_EQ(audio->samples, c.samples) << c.name;
        } else {
            EXPECT_EQ(error_of(audio, "(no error)"), c.error) << c.name;
        }
    }
}

TEST_F(BasicVoice, ProgramThatCannotStartOrReadIsAnError) {
    auto missing = vl::synthesize_basic(scratch.path() / "nowhere", "en", "m", "x");
    EXPECT_TRUE(error_of(missing, "").starts_with("starting espeak-ng: ")) << error_of(missing, "");

    // A program that ends without reading its input: the write fails, the next call works.
    const fs::path pack = vl::fixture::make_fake_basic_pack(scratch.path() / "fake");
    vl::fixture::write_file(pack / "espeak-ng", "#!/bin/sh\nexit 0\n");
    // One MiB is more than a pipe holds by default, so the write cannot finish into the buffer
    // alone and must notice that the reader has gone.
    auto refused = vl::synthesize_basic(pack, "en", "m", std::string(1 << 20, 'a'));
    EXPECT_EQ(error_of(refused, ""), vl::os_error_text(EPIPE));
    vl::fixture::make_fake_basic_pack(pack);
    EXPECT_TRUE(vl::synthesize_basic(pack, "en", "m", "x"));
}

// Exact-size buffers, so that a read past the end is caught by the sanitizer build.
vl::Result<vl::SynthesizedAudio> parse_exact(std::string_view bytes) {
    // A std::string keeps a terminating zero after its last byte, which would hide a read one byte
    // too far. This array ends with the data, and it is freed on return, so the result must not
    // refer to it.
    auto buffer = std::make_unique<char[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), buffer.get());
    return vl::parse_wav(std::string_view(buffer.get(), bytes.size()));
}

TEST(ParseWav, DataTagTooCloseToTheEndGivesNoSamples) {
    // The only tag starts at byte 44, with `tail` bytes after it. Below 4 the chunk size itself is
    // incomplete; with 4 the size is there but no data follows; with 5 there is one byte, half a
    // sample. Each case must succeed with an empty result.
    for (size_t tail : {0, 1, 3, 4, 5}) {
        std::string bytes = espeak_wav(22050, 1, {});
        bytes.resize(44);
        bytes.replace(36, 4, "xxxx");
        bytes += "data" + std::string(tail, '\x01');
        auto audio = parse_exact(bytes);
        ASSERT_TRUE(audio) << tail << ": " << audio.error();
        EXPECT_TRUE(audio->samples.empty()) << tail;
    }
    // A trailing incomplete frame is dropped; channel count 0 counts as one.
    auto odd = parse_exact(espeak_wav(22050, 0, {16384}) + "\x01");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->samples, std::vector<float>{0.5f});
}

}  // namespace
