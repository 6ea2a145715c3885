// Whisper transcription on a generated model whose decoder always writes one sentence.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stt/whisper_engine.h"
#include "tests/engines/few_cpus.h"

namespace {

namespace wd = vl::whisper_detail;

const std::filesystem::path models = std::filesystem::path(VELLORAN_BINARY_DIR) / "fixtures" / "models";
const std::string forced_text = "The quick brown fox jumps over the lazy dog.";

std::vector<float> speech() {
    std::ifstream in(std::filesystem::path(VELLORAN_BINARY_DIR) / "fixtures" / "engine" / "sentence1.f32",
                     std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    return samples;
}

vl::WhisperEngine engine() {
    auto context = vl::load_whisper_context(models / "whisper-forced.bin");
    EXPECT_TRUE(context) << context.error();
    return vl::WhisperEngine{std::nullopt, *context, true};
}

TEST(Transcribe, ForcedTextWithAndWithoutWordTimes) {
    auto e = engine();
    auto audio = speech();
    ASSERT_GT(audio.size(), vl::whisper_min_samples);
    const float seconds = audio.size() / 16000.0f;

    auto plain = vl::whisper_transcribe(e, audio.data(), audio.size(), "en-US", false);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->text, forced_text);
    EXPECT_TRUE(plain->pieces.empty());

    auto words = vl::whisper_transcribe(e, audio.data(), audio.size(), std::nullopt, true);
    ASSERT_TRUE(words) << words.error();
    EXPECT_EQ(words->text, forced_text);
    ASSERT_GE(words->pieces.size(), 9u);
    std::string joined;
    for (const auto& piece : words->pieces) {
        joined += (joined.empty() ? "" : " ") + piece.text;
        EXPECT_GE(piece.start, 0.0f);
        EXPECT_LE(piece.start, piece.end);
        EXPECT_LE(piece.end, seconds) << piece.text;
    }
    EXPECT_EQ(joined, forced_text);

    auto clip = vl::run_whisper_clip(e, "de", audio.data(), audio.size());
    ASSERT_TRUE(clip) << clip.error();
    EXPECT_EQ(*clip, forced_text);
}

TEST(Transcribe, ShortAndEmptyBuffersAreLengthened) {
    auto e = engine();
    auto audio = speech();
    for (auto [count, word_mode] : {std::pair{size_t(0), true}, std::pair{vl::whisper_min_samples - 1, false}}) {
        auto result = vl::whisper_transcribe(e, count ? audio.data() : nullptr, count, std::nullopt, word_mode);
        ASSERT_TRUE(result) << count << ": " << result.error();
        EXPECT_EQ(result->text, forced_text) << count;
        // Times stay inside the audio that was given, not the silence added to it.
        for (const auto& piece : result->pieces) EXPECT_LE(piece.end, count / 16000.0f) << count;
    }
}

TEST(Load, BrokenModelFilesGiveTexts) {
    auto truncated = vl::load_whisper_context(models / "whisper-truncated.bin");
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error(), "Could not load the speech model: the model file ends before its weights");

    auto dir = std::filesystem::path(testing::TempDir()) / ("whisper-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // Cut inside the vocabulary, and a file of another kind.
    std::ifstream in(models / "whisper-forced.bin", std::ios::binary);
    std::string head(200000, '\0');
    in.read(head.data(), head.size());
    std::ofstream(dir / "cut.bin", std::ios::binary) << head;
    std::ofstream(dir / "text.bin") << "not a model";
    auto cut = vl::load_whisper_context(dir / "cut.bin");
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "Could not load the speech model: the model file ends before its weights");
    for (const char* name : {"text.bin", "missing.bin"}) {
        auto refused = vl::load_whisper_context(dir / name);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Could not load the speech model: Failed to create a new whisper context.");
    }
    std::filesystem::remove_all(dir);

    auto nul = vl::load_whisper_context(std::filesystem::path(std::string("/tmp/a\0b.bin", 12)));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), "Could not load the speech model: A null byte was detected in a user-provided string. Index: 6");
}

TEST(Transcribe, NoStateGivesItsText) {
    vl::WhisperEngine none{std::nullopt, nullptr, true};
    std::vector<float> silence(16000, 0.0f);
    auto result = vl::whisper_transcribe(none, silence.data(), silence.size(), std::nullopt, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "whisper state: Failed to create a new whisper context.");
}

TEST(Parameters, ThreadsLanguageAndErrorTexts) {
    EXPECT_EQ(wd::thread_count(12, true), 8);
    EXPECT_EQ(wd::thread_count(12, false), 4);
    EXPECT_EQ(wd::thread_count(2, true), 2);
    EXPECT_EQ(wd::thread_count(2, false), 2);
    EXPECT_EQ(wd::thread_count(0, true), 4);

    using L = std::optional<std::string>;
    struct Case {
        L engine, call;
        std::string expected;
    } cases[] = {{{}, "en-US", "en"}, {{}, "ZH", "zh"}, {{}, {}, "auto"}, {"ja", "en", "ja"}, {{}, "", ""},
                 {{}, "zh-Hant-TW", "zh"}};
    for (const auto& c : cases) {
        auto lang = wd::language(c.engine, c.call);
        ASSERT_TRUE(lang);
        EXPECT_EQ(*lang, c.expected);
    }
    EXPECT_FALSE(wd::language(std::nullopt, std::string("e\0n", 3)));

    EXPECT_EQ("whisper decode: " + wd::decode_error_text(3),
              "whisper decode: Generic whisper error. Varies depending on the function. Error code: 3");
    EXPECT_EQ(wd::decode_error_text(-1), "Failed to calculate the spectrogram for some reason.");
    EXPECT_EQ(wd::decode_error_text(7), "Failed to run the encoder.");
    EXPECT_EQ(wd::decode_error_text(8), "Failed to run the decoder.");
}

TEST(Gather, TextsAndClampedTimes) {
    auto plain = wd::gather({{" Hello", 0, 100}, {"  \t", 100, 120}, {" world.", 120, 200}}, false, 5.0);
    EXPECT_EQ(plain.text, "Hello world.");
    EXPECT_TRUE(plain.pieces.empty());

    auto words = wd::gather({{" one", 150, 210}, {" two", 250, 3000}, {" \xff", -5, 10}}, true, 2.6);
    EXPECT_EQ(words.text, "one two \xEF\xBF\xBD");
    ASSERT_EQ(words.pieces.size(), 3u);
    EXPECT_FLOAT_EQ(words.pieces[0].start, 1.5f);
    EXPECT_FLOAT_EQ(words.pieces[0].end, 2.1f);
    EXPECT_FLOAT_EQ(words.pieces[1].start, 2.5f);
    EXPECT_FLOAT_EQ(words.pieces[1].end, 2.6f);
    EXPECT_FLOAT_EQ(words.pieces[2].start, 0.0f);
    EXPECT_FLOAT_EQ(words.pieces[2].end, 0.1f);
}

}  // namespace
