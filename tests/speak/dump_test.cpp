/*
 * Checks the WAV files that spoken audio is dumped to, byte by byte, then the switch that turns
 * dumping on, the timing log and the notice event. The switch and the data folder come from
 * environment variables, which are shared by the whole process, so the fixture resets the switch
 * around each test and points the data folder into a scratch directory.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "speak/dump.h"
#include "tests/fixtures/speak/fake_output.h"
#include "tests/fixtures/speak/voice_packs.h"
#include "tests/library/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// memcpy copes with offsets that are not aligned for the type. The value is read in the host's
// byte order, so it matches the little-endian WAV fields on a little-endian machine. The caller
// must make sure that four bytes exist at `at`.
uint32_t u32_at(const std::string& bytes, size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

int16_t i16_at(const std::string& bytes, size_t at) {
    int16_t v;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
}

class Dump : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("STT_SPEAK_DUMP");
        // Keeps the dump folder inside the scratch directory, away from the user's own data.
        // `scratch` is a member, so it already exists when SetUp runs.
        setenv("XDG_DATA_HOME", (scratch.path() / "local").c_str(), 1);
    }
    void TearDown() override { unsetenv("STT_SPEAK_DUMP"); }

    fs::path speak_dir() const { return scratch.path() / "local" / "com.olvenmark.stt" / "speak"; }

    ScratchDir scratch{"speak-dump"};
};

TEST_F(Dump, SecondOfSpeechMakesAPlainPcmFile) {
    const fs::path path = scratch.path() / "say-7.wav";
    ASSERT_TRUE(vl::write_wav_dump(path, std::vector<float>(24000, 0.25f), 24000));
    const std::string bytes = vl::fixture::read_file(path);
    // 24000 samples of 2 bytes plus a 44-byte header. The RIFF size leaves out its own first 8
    // bytes, hence 48036 below.
    ASSERT_EQ(bytes.size(), 48044u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(u32_at(bytes, 4), 48036u);
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(bytes, 16), 16u);
    // Two 16-bit fields are read as one number: the format in the low half, the channel count in
    // the high half.
    EXPECT_EQ(u32_at(bytes, 20), 1u | 1u << 16);  // PCM, mono
    EXPECT_EQ(u32_at(bytes, 24), 24000u);
    EXPECT_EQ(u32_at(bytes, 28), 48000u);
    EXPECT_EQ(u32_at(bytes, 32), 2u | 16u << 16);  // block 2, 16 bits
    EXPECT_EQ(bytes.substr(36, 4), "data");
    EXPECT_EQ(u32_at(bytes, 40), 48000u);
    // 0.25 * 32767 is 8191.75, and the fraction is cut off.
    EXPECT_EQ(i16_at(bytes, 44), 8191);
}

TEST_F(Dump, SamplesAreLimitedScaledAndTruncated) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Values are limited to -1..1, multiplied by 32767 and cut towards zero, so -0.5 gives -16383
    // rather than -16384, and -32768 does not occur even for minus infinity. NaN becomes silence.
    const std::pair<float, int16_t> cases[] = {{1.0f, 32767},  {1.5f, 32767},   {-1.0f, -32767}, {-2.0f, -32767},
                                               {0.5f, 16383},  {-0.5f, -16383}, {0.0f, 0},       {nan, 0},
                                               {-INFINITY, -32767}};
    std::vector<float> samples;
    for (auto [x, _] : cases) samples.push_back(x);
    const fs::path path = scratch.path() / "table.wav";
    ASSERT_TRUE(vl::write_wav_dump(path, samples, 22050));
    const std::string bytes = vl::fixture::read_file(path);
    ASSERT_EQ(bytes.size(), 44 + 2 * samples.size());
    for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(i16_at(bytes, 44 + 2 * i), cases[i].second) << cases[i].first;
}

TEST_F(Dump, LaterSentenceOfTheSameIdReplacesTheFile) {
    const fs::path path = scratch.path() / "say-3.wav";
    ASSERT_TRUE(vl::write_wav_dump(path, std::vector<float>(100, 0.5f), 24000));
    ASSERT_TRUE(vl::write_wav_dump(path, std::vector<float>(10, -0.5f), 22050));
    const std::string bytes = vl::fixture::read_file(path);
    // 44 + 10 * 2. The first file had 244 bytes, so a write that did not truncate would show here;
    // the last sample starts at byte 62.
    ASSERT_EQ(bytes.size(), 64u);
    EXPECT_EQ(u32_at(bytes, 24), 22050u);
    EXPECT_EQ(i16_at(bytes, 62), -16383);

    const fs::path unwritable = scratch.path() / "missing" / "say-4.wav";
    // The writer does not create a missing parent folder; it reports the path with the system's
    // error text.
    EXPECT_EQ(vl::fixture::error_of(vl::write_wav_dump(unwritable, {}, 24000)),
              "writing " + unwritable.string() + ": " + vl::os_error_text(ENOENT));
}

TEST_F(Dump, TimingLinesGoToTheLogOnlyWhileTheDumpIsOn) {
    testing::internal::CaptureStderr();
    vl::log_speak_timing("[speak] first");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[speak] first\n");
    EXPECT_EQ(vl::speak_dump_dir(), std::nullopt);
    EXPECT_FALSE(fs::exists(speak_dir()));

    setenv("STT_SPEAK_DUMP", "", 1);  // present, even empty, turns it on
    testing::internal::CaptureStderr();
    vl::log_speak_timing("[speak] second");
    vl::log_speak_timing("[speak] third");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[speak] second\n[speak] third\n");
    EXPECT_EQ(vl::speak_dump_dir(), speak_dir());
    // "first" is absent because it was logged before the switch was set; later lines are appended
    // in order.
    EXPECT_EQ(vl::fixture::read_file(speak_dir() / "timings.log"), "[speak] second\n[speak] third\n");

    // The folder is made again when it goes away meanwhile.
    fs::remove_all(speak_dir());
    vl::log_speak_timing("[speak] fourth");
    EXPECT_EQ(vl::fixture::read_file(speak_dir() / "timings.log"), "[speak] fourth\n");
}

TEST(SpeakNotice, GoesOutAsAnSttNotice) {
    vl::fixture::EventLog events;
    vl::speak_notice(events, "Spoken translation is behind.");
    EXPECT_EQ(events.take(), std::vector<std::string>{R"(stt:notice {"message":"Spoken translation is behind."})"});
    // An unknown timing is printed as a question mark instead of a number.
    EXPECT_EQ(vl::timing_value(std::nullopt), "?");
    EXPECT_EQ(vl::timing_value(1234), "1234");
}

}  // namespace
