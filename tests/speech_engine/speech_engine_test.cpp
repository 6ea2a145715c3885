// The engine binding driven through our stand-in library, loaded for real with dlopen.
#include <dlfcn.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "speech-engine/speech_engine.h"

namespace {

const std::filesystem::path engine_dir = std::filesystem::path(VELLORAN_BINARY_DIR) / "engine";
const std::filesystem::path fixtures = std::filesystem::path(VELLORAN_BINARY_DIR) / "fixtures" / "engine";

// Reads raw floats in the machine's own byte order. Bytes that do not fill a whole float are
// dropped, so 10 bytes give 2 samples, and a file that cannot be opened gives an empty vector. The
// bytes are copied with memcpy because a char buffer may not be read through a float pointer.
std::vector<float> read_f32(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

bool module_loaded(const std::filesystem::path& path) {
    // RTLD_NOLOAD returns a handle only for a module that is already loaded, so asking does not
    // load it. A handle that is returned adds a reference, which has to be closed again or the
    // check itself would keep the module in memory.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

std::shared_ptr<const vl::EngineLibrary> library() {
    auto lib = vl::open_engine_library(engine_dir / "libparakeet.so");
    // EXPECT is used here because ASSERT returns without a value and so works only in void
    // functions.
    EXPECT_TRUE(lib) << lib.error();
    return *lib;
}

// Loads a fresh model on each call. The name selects the fixture file and with it the behaviour
// under test, such as "fail-feed-3" or "split-tags".
vl::EngineModel model(const std::string& name) {
    auto m = vl::load_engine_model(library(), fixtures / (name + ".gguf"));
    EXPECT_TRUE(m) << m.error();
    return std::move(*m);
}

struct Streamed {
    std::vector<std::string> raw;     // what the library returned, chunk by chunk
    std::string shown;                // the cleaned text, as a caption would read
    int end_of_utterances = 0;
};

// Feeds 160 ms chunks, cleans each result, then finalises and appends what was held back.
Streamed stream_all(const vl::EngineModel& m, const std::vector<float>& audio, std::optional<std::string> language) {
    Streamed out;
    auto stream = vl::begin_stream(m, language);
    EXPECT_TRUE(stream) << stream.error();
    vl::StreamTextState state;
    // 2560 samples are 160 ms at 16 kHz. The last chunk may be shorter: 6000 samples are fed as
    // 2560, 2560 and 880.
    for (size_t at = 0; at < audio.size(); at += 2560) {
        auto fed = vl::feed_stream(*stream, audio.data() + at, std::min<size_t>(2560, audio.size() - at));
        EXPECT_TRUE(fed) << fed.error();
        out.raw.push_back(fed->text);
        // The same state goes through all chunks of a stream, since it holds the start of a
        // possible tag and remembers whether the shown text ended in a space.
        out.shown += vl::clean_stream_text(state, fed->text);
        out.end_of_utterances += fed->end_of_utterance;
    }
    auto last = vl::finalize_stream(*stream);
    EXPECT_TRUE(last) << last.error();
    out.raw.push_back(*last);
    // The closing text is cleaned like any other, because it may complete a tag begun in the last
    // chunk.
    out.shown += vl::clean_stream_text(state, *last);
    // Whatever is still pending was waiting for text that will not come now. Complete tags are
    // taken out of it first, then its spaces are fitted to what was shown before.
    std::string held = vl::strip_engine_tags(state.pending);
    vl::join_stream_spaces(state, held);
    out.shown += held;
    return out;
}

// Strips spaces at both ends and leaves those inside: "  a b " gives b = 2 and e = 4, hence "a b".
// A string that is empty or all spaces finds no b and gives an empty string, without reaching
// substr.
std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

TEST(Open, FailuresSayWhyAndKeepOrReleaseTheModule) {
    auto missing = vl::open_engine_library(engine_dir / "nowhere" / "libparakeet.so");
    ASSERT_FALSE(missing);
    // rfind with position 0 tests for a prefix. What follows the colon is the loader's own
    // message, which differs between systems.
    EXPECT_EQ(missing.error().rfind("failed to load " + (engine_dir / "nowhere" / "libparakeet.so").string() + ": ", 0),
              0u)
        << missing.error();

    // A missing entry point closes the module again.
    auto no_symbol_path = engine_dir / "no-free-events" / "libparakeet.so";
    auto no_symbol = vl::open_engine_library(no_symbol_path);
    ASSERT_FALSE(no_symbol);
    EXPECT_EQ(no_symbol.error().rfind("missing symbol parakeet_capi_free_events: ", 0), 0u) << no_symbol.error();
    // module_loaded tells the two refusals apart: here the module is gone again, while after the
    // ABI refusal below it is still loaded.
    EXPECT_FALSE(module_loaded(no_symbol_path));

    // An old ABI is refused, but the bound module stays.
    auto old_path = engine_dir / "abi4" / "libparakeet.so";
    auto old = vl::open_engine_library(old_path);
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error(), "parakeet ABI version 4 is older than required 5");
    EXPECT_TRUE(module_loaded(old_path));

    // Dropping the last reference frees only the record.
    auto good_path = engine_dir / "libparakeet.so";
    { EXPECT_TRUE(vl::open_engine_library(good_path)); }
    EXPECT_TRUE(module_loaded(good_path));
}

TEST(Load, FailuresNameTheModel) {
    auto lib = library();
    // A file the library refuses and a file that does not exist give the same message, so callers
    // can rely on one form with the path in it.
    for (std::string name : {"fail-load.gguf", "other-arch.gguf", "missing.gguf"}) {
        auto path = fixtures / name;
        auto m = vl::load_engine_model(lib, path);
        ASSERT_FALSE(m) << name;
        EXPECT_EQ(m.error(), "failed to load model " + path.string());
    }
    // The length is passed because a plain C string would end at the NUL. Handed on to a C
    // function, this path would be cut to "a" and name another file, so it is refused with a
    // message of its own.
    auto nul = vl::load_engine_model(lib, std::filesystem::path(std::string("a\0b.gguf", 8)));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), "path contains an interior NUL byte");
}

// A name that is not UTF-8 reaches the library byte for byte; only the text shown is repaired.
TEST(Load, NamesThatAreNotUtf8ReachTheLibraryUnchanged) {
    // mkdtemp writes the final name over the X's, so this must be an array that can be changed and
    // not a pointer to a literal.
    char pattern[] = "/tmp/velloran-engine-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    // The byte e8 begins a three-byte sequence in UTF-8, but the letter l cannot continue it, so
    // the name is not valid UTF-8. Linux accepts it as a file name all the same.
    const std::filesystem::path model = dir / "mod\xe8le.gguf";
    std::filesystem::copy_file(fixtures / "standard.gguf", model);
    // Loading works only if the name arrives unchanged, as the folder holds no other file.
    EXPECT_TRUE(vl::load_engine_model(library(), model));
    auto missing = vl::load_engine_model(library(), dir / "autre\xe8.gguf");
    ASSERT_FALSE(missing);
    // The bytes ef bf bd are U+FFFD, the replacement character. It stands in the message for the
    // one invalid byte.
    EXPECT_EQ(missing.error(), "failed to load model " + (dir / "autre\xef\xbf\xbd.gguf").string());
    std::filesystem::remove_all(dir);
}

TEST(Clip, TextAndJsonDescribeTheSameBursts) {
    auto m = model("standard");
    auto audio = read_f32(fixtures / "speech.f32");
    double seconds = audio.size() / 16000.0;

    auto text = vl::transcribe_clip_text(m, audio.data(), audio.size(), 16000, std::nullopt);
    ASSERT_TRUE(text) << text.error();
    ASSERT_FALSE(text->empty());
    EXPECT_EQ(text->rfind("alpha bravo charlie", 0), 0u) << *text;

    auto json = vl::transcribe_clip_json(m, audio.data(), audio.size(), 16000, std::nullopt);
    ASSERT_TRUE(json) << json.error();
    auto clips = nlohmann::json::parse(*json);
    // One clip goes in and an array with one entry comes out, so the callers below index it with
    // 0.
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0]["text"], *text);
    std::string joined;
    double previous_end = 0;
    // Joined with single spaces, the words must give the clip's text exactly. Their times must run
    // forward without overlap and stay inside the clip; starting previous_end at 0 also rules out
    // a negative first start.
    for (const auto& w : clips[0]["words"]) {
        joined += (joined.empty() ? "" : " ") + w["w"].get<std::string>();
        double start = w["start"], end = w["end"];
        EXPECT_LE(previous_end, start);
        EXPECT_LT(start, end);
        EXPECT_LE(end, seconds);
        previous_end = end;
    }
    EXPECT_EQ(joined, *text);
    // The first speech begins after the 0.3 s of leading silence.
    EXPECT_GE(clips[0]["words"][0]["start"].get<double>(), 0.25);
}

TEST(Clip, LanguageIsPassedAsNullEmptyOrText) {
    auto m = model("standard");
    auto audio = read_f32(fixtures / "sentence1.f32");
    struct Case {
        std::optional<std::string> language;
        nlohmann::json echoed;
    } cases[] = {{std::nullopt, nullptr}, {"", ""}, {"de", "de"}};
    for (const auto& c : cases) {
        auto json = vl::transcribe_clip_json(m, audio.data(), audio.size(), 16000, c.language);
        ASSERT_TRUE(json) << json.error();
        EXPECT_EQ(nlohmann::json::parse(*json)[0]["language"], c.echoed);
    }
}

TEST(Clip, RefusalsComeBeforeTheLibrary) {
    auto m = model("standard");
    float one = 0;
    // 2147483648 samples, one more than a 32-bit signed count can hold. The sum is done in size_t,
    // as in int it would overflow. The buffer holds a single float, so these calls depend on the
    // count being checked before any sample is read.
    size_t too_many = size_t(INT32_MAX) + 1;
    // The count is refused before anything reads the samples.
    auto text = vl::transcribe_clip_text(m, &one, too_many, 16000, "en");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "audio clip too long for a single call");
    auto json = vl::transcribe_clip_json(m, &one, too_many, 16000, std::nullopt);
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error(), "audio clip too long for a single call");
    // The language is converted first.
    auto nul = vl::transcribe_clip_json(m, &one, too_many, 16000, std::string("e\0n", 3));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), "string contains an interior NUL byte");
    // The same buffer with its true count is accepted, so the refusals above were about the count
    // alone.
    EXPECT_TRUE(vl::transcribe_clip_text(m, &one, 1, 16000, std::nullopt));
}

TEST(Clip, LibraryFailuresAndOddOutput) {
    auto audio = read_f32(fixtures / "sentence1.f32");
    auto failing = model("fail-transcribe");
    auto text = vl::transcribe_clip_text(failing, audio.data(), audio.size(), 16000, std::nullopt);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "the model file asks to fail transcription");

    auto silent = model("null-last-error");
    auto json = vl::transcribe_clip_json(silent, audio.data(), audio.size(), 16000, std::nullopt);
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error(), "unknown error");
    // The library has no message to give for this model, and the fixed text takes its place, so an
    // error is never empty or null.
    EXPECT_EQ(vl::engine_last_error(silent.library(), silent.handle()), "unknown error");

    // The JSON text is handed over as the library wrote it; its readers judge it.
    auto invalid = model("invalid-json");
    auto raw = vl::transcribe_clip_json(invalid, audio.data(), audio.size(), 16000, std::nullopt);
    ASSERT_TRUE(raw);
    // The call succeeded although the text does not parse, so code that uses this JSON must be
    // ready for a parse failure.
    EXPECT_FALSE(nlohmann::json::accept(*raw));

    auto bad_bytes = model("invalid-utf8");
    auto lossy = vl::transcribe_clip_text(bad_bytes, audio.data(), audio.size(), 16000, std::nullopt);
    ASSERT_TRUE(lossy);
    // Text meant for display is repaired: the invalid bytes at the end turn into U+FFFD, and the
    // call still succeeds.
    EXPECT_TRUE(lossy->ends_with("\xEF\xBF\xBD")) << *lossy;
}

TEST(Stream, CaptionsMatchTheClipAndUtterancesEnd) {
    auto m = model("standard");
    auto audio = read_f32(fixtures / "speech.f32");
    auto streamed = stream_all(m, audio, std::nullopt);
    auto clip = vl::transcribe_clip_text(m, audio.data(), audio.size(), 16000, std::nullopt);
    ASSERT_TRUE(clip);
    // Streamed text may carry spaces at its ends that the clip text lacks, so only the ends are
    // trimmed. A doubled or missing space between chunks would still fail.
    EXPECT_EQ(trimmed(streamed.shown), *clip);
    // One after each sentence: the pause between them and the silence at the end.
    EXPECT_EQ(streamed.end_of_utterances, 2);
}

TEST(Stream, TagsSplitAcrossChunksAreHeldBackAndDropped) {
    auto tagged = model("split-tags");
    auto plain = model("standard");
    auto audio = read_f32(fixtures / "speech.f32");
    for (std::optional<std::string> language : {std::optional<std::string>{}, std::optional<std::string>{"de"}}) {
        auto streamed = stream_all(tagged, audio, language);
        // The tag follows the language, so its first two characters are "<d" for de and "<e" when
        // none is given.
        std::string tag_start = language ? "<d" : "<e";
        bool split_seen = false;
        // Stops before the last entry, the finalised text, since a tag cut there would have no
        // later chunk to finish it. Without a split seen, the checks below would prove nothing
        // about held-back tags.
        for (size_t i = 0; i + 1 < streamed.raw.size(); ++i)
            split_seen = split_seen || streamed.raw[i].ends_with(tag_start);
        EXPECT_TRUE(split_seen);
        EXPECT_EQ(streamed.shown.find('<'), std::string::npos) << streamed.shown;
        // Dropping the tags must leave the same caption as a model that sends none, spaces
        // included.
        EXPECT_EQ(streamed.shown, stream_all(plain, audio, language).shown);
    }
}

TEST(Stream, FinalizeOnceAndLibraryFailures) {
    auto m = model("standard");
    auto stream = vl::begin_stream(m, "en");
    ASSERT_TRUE(stream);
    float one = 0;
    // Like a clip, an oversized block is refused before its samples are read. The stream stays
    // usable, as the finalise below succeeds.
    auto too_big = vl::feed_stream(*stream, &one, size_t(INT32_MAX) + 1);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(), "PCM block too large");
    EXPECT_TRUE(vl::finalize_stream(*stream));
    auto again = vl::finalize_stream(*stream);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "stream already finalized");
    // Once finalised, a stream refuses audio with the same message as a second finalise.
    auto late = vl::feed_stream(*stream, &one, 1);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "stream already finalized");

    auto refused = vl::begin_stream(model("null-stream"), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the model file asks to refuse streams");

    auto failing = model("fail-feed-3");
    auto s = vl::begin_stream(failing, std::nullopt);
    ASSERT_TRUE(s);
    std::vector<float> silence(2560, 0.0f);
    // Two blocks pass and the third fails, so an error in the middle of a stream comes back from
    // the very call that met it.
    EXPECT_TRUE(vl::feed_stream(*s, silence.data(), silence.size()));
    EXPECT_TRUE(vl::feed_stream(*s, silence.data(), silence.size()));
    auto third = vl::feed_stream(*s, silence.data(), silence.size());
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error(), "the model file asks to fail feed call 3");
}

TEST(Text, StripEngineTags) {
    // A tag is dropped when it looks like a language code, such as <en> or <zh-CN>. One letter,
    // seven letters or a space inside keep it as ordinary text. Removing a tag also removes a
    // space that would be doubled or left at the start: "hello <en> world" keeps one space.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"hello <en> world", "hello world"}, {"<en> hello", "hello"},    {"hi<en> there", "hi there"},
        {"a <s> b", "a <s> b"},              {"x <abcdefg> y", "x <abcdefg> y"},
        {"<zh-CN>text", "text"},             {"<a b>", "<a b>"},         {"<<en>", "<"},
        {"no close <en", "no close <en"},    {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(vl::strip_engine_tags(c.in), c.out) << c.in;
}

TEST(Text, CleanStreamTextAcrossChunks) {
    // A possible tag start is held back until the next chunk settles it: "hello <e" shows "hello "
    // and keeps "<e", then "n> world" completes <en> and shows "world". "<3" and "<abcdefg" can no
    // longer become tags, so they are shown at once. A space that follows a shown space is
    // dropped, even with an empty chunk in between.
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> shown;
        std::string pending_after;
    } cases[] = {
        {{"hello <e", "n> world"}, {"hello ", "world"}, ""},
        {{"size <3"}, {"size <3"}, ""},
        {{"x <abcdefg"}, {"x <abcdefg"}, ""},
        {{"wait <"}, {"wait "}, "<"},
        {{"hello ", " world"}, {"hello ", "world"}, ""},
        {{"hello ", "", " world"}, {"hello ", "", "world"}, ""},
    };
    for (const auto& c : cases) {
        vl::StreamTextState state;
        // The chunks of one case share a state and must be cleaned in order. A new case starts
        // with a new state.
        for (size_t i = 0; i < c.chunks.size(); ++i) EXPECT_EQ(vl::clean_stream_text(state, c.chunks[i]), c.shown[i]);
        EXPECT_EQ(state.pending, c.pending_after);
    }
}

}  // namespace
