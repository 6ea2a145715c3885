#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio-util/decode.h"
#include "audio-util/resample.h"
#include "tests/fixtures/audio/audio_fixtures.h"
#include "tests/fixtures/audio/crafted_files.h"

namespace vl {
namespace {

namespace fs = std::filesystem;
using fixture::audio_fixture;

class Decode : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "velloran-decode.XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(templ.data()));
        dir_ = templ;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write_bytes(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        return dir_ / name;
    }
    fs::path copy_fixture(const std::string& fixture, const std::string& name) {
        fs::copy_file(audio_fixture(fixture), dir_ / name);
        return dir_ / name;
    }
    static std::string read_bytes(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    fs::path dir_;
};

double speech_duration() {
    std::ifstream in(audio_fixture("speech.json"));
    return nlohmann::json::parse(in).at("duration").get<double>();
}

TEST_F(Decode, EveryFormatDecodesToTheSpeechAtItsOwnRate) {
    const double duration = speech_duration();
    auto reference = fixture::read_f32_file(audio_fixture("speech_16k.f32"));
    ASSERT_TRUE(reference);
    struct Case {
        const char* file;
        uint32_t rate;
    };
    for (Case c : {Case{"speech_22k.wav", 22050}, Case{"speech.wav", 16000}, Case{"speech_16k_f32.wav", 16000},
                   Case{"speech_44k_stereo.wav", 44100}, Case{"speech_48k_stereo.wav", 48000},
                   Case{"speech_adpcm.wav", 22050}, Case{"speech.mp3", 22050}, Case{"speech.flac", 22050},
                   Case{"speech.ogg", 22050}, Case{"speech.m4a", 22050}, Case{"speech.aac", 22050},
                   Case{"speech.mkv", 22050}, Case{"speech.mp4", 22050}}) {
        auto decoded = decode_audio_file(audio_fixture(c.file));
        ASSERT_TRUE(decoded) << c.file << ": " << decoded.error();
        EXPECT_EQ(decoded->sample_rate, c.rate) << c.file;
        // Raw ADTS carries the AAC encoder's 2048 samples of priming, which no container trims.
        double priming = std::string_view(c.file).ends_with(".aac") ? 2048.0 / c.rate : 0.0;
        EXPECT_NEAR(double(decoded->samples.size()) / decoded->sample_rate, duration + priming, 0.050) << c.file;
        auto at16k = resample_to_16k(decoded->samples, decoded->sample_rate);
        auto a = fixture::align(*reference, at16k, 1600);
        EXPECT_GT(a.correlation, 0.9) << c.file;
    }
}

TEST_F(Decode, StereoIsTheMeanOfItsChannels) {
    std::vector<float> stereo;
    std::vector<float> expected;
    for (int i = 0; i < 4800; ++i) {
        float l = float(0.6 * std::sin(2 * std::numbers::pi * 440 * i / 48000.0));
        float r = float(0.3 * std::sin(2 * std::numbers::pi * 1250 * i / 48000.0));
        stereo.push_back(l);
        stereo.push_back(r);
        expected.push_back((l + r) / 2.0f);
    }
    auto path = dir_ / "mix.wav";
    ASSERT_TRUE(fixture::write_wav(path, stereo, 48000, 2, fixture::WavSample::f32));
    auto decoded = decode_audio_file(path);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->sample_rate, 48000u);
    EXPECT_EQ(decoded->samples, expected);

    // Opposite channels cancel out.
    std::vector<float> opposite;
    for (int i = 0; i < 1000; ++i) opposite.insert(opposite.end(), {0.5f, -0.5f});
    ASSERT_TRUE(fixture::write_wav(dir_ / "opposite.wav", opposite, 16000, 2, fixture::WavSample::s16));
    auto silent = decode_audio_file(dir_ / "opposite.wav");
    ASSERT_TRUE(silent) << silent.error();
    EXPECT_EQ(silent->samples, std::vector<float>(1000, 0.0f));
}

TEST_F(Decode, FailuresHaveTheirTexts) {
    std::vector<float> none;
    ASSERT_TRUE(fixture::write_wav(dir_ / "empty_data.wav", none, 16000, 1));
    std::vector<float> some(1000, 0.1f);
    ASSERT_TRUE(fixture::write_wav(dir_ / "rate0.wav", some, 0, 1));  // refused, never an endless loop
    struct Case {
        fs::path path;
        std::string error;  // the whole text, or its beginning when it ends with ": "
    };
    const fs::path missing = dir_ / "missing.wav";
    std::string garbage(20000, '\0');
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = char((i * 7919 + 13) % 251);
    for (const Case& c : {
             Case{missing, "cannot open " + missing.string() + ": No such file or directory (os error 2)"},
             Case{write_bytes("garbled.mp3", garbage), "unrecognized audio format: "},
             Case{write_bytes("empty.wav", ""), "unrecognized audio format: "},
             Case{audio_fixture("speech.aiff"), "unrecognized audio format: "},
             Case{audio_fixture("video_only.mkv"), "the file contains no audio track"},
             Case{audio_fixture("speech.opus"), "unsupported codec: opus"},
             Case{audio_fixture("opus_then_vorbis.mkv"), "unsupported codec: opus"},
             Case{dir_ / "empty_data.wav", "no audio could be decoded from the file"},
             Case{dir_ / "rate0.wav", "unrecognized audio format: "},
         }) {
        auto decoded = decode_audio_file(c.path);
        ASSERT_FALSE(decoded) << c.path;
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(decoded.error().starts_with(c.error)) << decoded.error();
            EXPECT_GT(decoded.error().size(), c.error.size()) << decoded.error();
        } else {
            EXPECT_EQ(decoded.error(), c.error);
        }
        // The buffer-by-buffer form fails the same way, before handing anything on.
        size_t buffers = 0;
        auto streamed = decode_audio_stream(c.path, [&](std::span<const float>, uint32_t) -> Result<> {
            ++buffers;
            return {};
        });
        ASSERT_FALSE(streamed);
        EXPECT_EQ(streamed.error(), decoded.error());
        EXPECT_EQ(buffers, 0u);
    }
}

TEST_F(Decode, TheExtensionIsOnlyAHint) {
    struct Case {
        const char* name;
        const char* hint;
    };
    for (Case c : {Case{"speech.MP3", "MP3"}, Case{"a.b.ogg", "ogg"}, Case{".wav", ""}, Case{"noext", ""},
                   Case{"..", ""}, Case{"dir.x/name", ""}, Case{"x.\xff\xfe", ""}}) {
        EXPECT_EQ(extension_hint(c.name), c.hint) << c.name;
    }
    // Content decides: WAV data without extension, behind a dot, and under another name.
    for (const char* name : {"noext", ".wav", "really_wav.mp3", "SPEECH.WAV"}) {
        auto decoded = decode_audio_file(copy_fixture("speech.wav", name));
        ASSERT_TRUE(decoded) << name << ": " << decoded.error();
        EXPECT_EQ(decoded->sample_rate, 16000u);
    }
    auto mp3 = decode_audio_file(copy_fixture("speech.mp3", "speech.MP3"));
    ASSERT_TRUE(mp3) << mp3.error();
}

TEST_F(Decode, DamagedAndTruncatedFilesGiveWhatCanBeDecoded) {
    // 400 garbled bytes in the middle: no error, and the audio after them still comes out
    // (an Ogg page or a FLAC frame around the damage is lost).
    for (const char* name : {"speech.flac", "speech.ogg", "speech.mp3", "speech.mkv"}) {
        auto whole = decode_audio_file(audio_fixture(name));
        ASSERT_TRUE(whole) << name;
        std::string bytes = read_bytes(audio_fixture(name));
        for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 400; ++i) bytes[i] = char(bytes[i] ^ 0x5a);
        auto damaged = decode_audio_file(write_bytes(std::string("damaged_") + name, bytes));
        ASSERT_TRUE(damaged) << name << ": " << damaged.error();
        EXPECT_LE(damaged->samples.size(), whole->samples.size() + 4096) << name;
        EXPECT_GT(damaged->samples.size(), whole->samples.size() * 6 / 10) << name;
    }

    std::string mp3 = read_bytes(audio_fixture("speech.mp3"));
    auto truncated = decode_audio_file(write_bytes("truncated.mp3", mp3.substr(0, mp3.size() / 2)));
    ASSERT_TRUE(truncated) << truncated.error();
    double seconds = double(truncated->samples.size()) / truncated->sample_rate;
    EXPECT_GT(seconds, speech_duration() * 0.3);
    EXPECT_LT(seconds, speech_duration() * 0.7);
}

TEST_F(Decode, ARateChangeIsResampledPiecewise) {
    auto decoded = decode_audio_file(audio_fixture("rate_change.mp3"));
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_EQ(decoded->sample_rate, 16000u);
    // 1 s at 44.1 kHz and 1 s at 16 kHz make 2 s at 16 kHz, plus the encoder's padding of
    // each part (no header says how much to trim).
    EXPECT_NEAR(double(decoded->samples.size()) / 16000.0, 2.1, 0.05);
    std::span<const float> first(decoded->samples.data() + 1600, 12800);
    std::span<const float> second(decoded->samples.data() + 17600, 12800);
    EXPECT_NEAR(fixture::tone_frequency(first, 16000), 440, 3);
    EXPECT_NEAR(fixture::tone_frequency(second, 16000), 880, 3);

    std::vector<uint32_t> rates;
    auto streamed = decode_audio_stream(audio_fixture("rate_change.mp3"), [&](std::span<const float>, uint32_t rate) {
        if (rates.empty() || rates.back() != rate) rates.push_back(rate);
        return Result<>{};
    });
    ASSERT_TRUE(streamed) << streamed.error();
    EXPECT_EQ(rates, (std::vector<uint32_t>{44100, 16000}));
}

TEST_F(Decode, TheStreamHandsOverEveryBufferAndStopsOnASinkError) {
    auto whole = decode_audio_file(audio_fixture("speech_44k_stereo.wav"));
    ASSERT_TRUE(whole);
    std::vector<float> joined;
    auto streamed = decode_audio_stream(audio_fixture("speech_44k_stereo.wav"),
                                        [&](std::span<const float> mono, uint32_t rate) -> Result<> {
                                            EXPECT_EQ(rate, 44100u);
                                            joined.insert(joined.end(), mono.begin(), mono.end());
                                            return {};
                                        });
    ASSERT_TRUE(streamed) << streamed.error();
    EXPECT_EQ(joined, whole->samples);

    int calls = 0;
    auto stopped = decode_audio_stream(audio_fixture("speech.ogg"), [&](std::span<const float>, uint32_t) -> Result<> {
        return ++calls == 3 ? fail("The audio sample rate changed inside this file.") : Result<>{};
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "The audio sample rate changed inside this file.");
    EXPECT_EQ(calls, 3);
}

// Files from outside: headers that claim far more than the file holds, a short data chunk before
// a long run of zeros, rates no audio uses, metadata that claims gigabytes (which FFmpeg would
// allocate while it reads the headers), another container under a supported name, special files
// and names the system would read otherwise. Each one gives its result or its text promptly, in
// bounded memory, through both forms of the decoder.
TEST_F(Decode, CraftedFilesGiveTheirTextInBoundedTimeAndMemory) {
    const fixture::CraftedFlac flac = fixture::write_crafted_flac(dir_);
    fixture::write_wav_info_claiming(audio_fixture("speech.wav"), dir_ / "info_after_speech.wav", 3u << 29);
    fixture::write_wav_info_claiming(dir_ / "info_only.wav", 1u << 30);
    fixture::write_avi_info_claiming(dir_ / "avi_info.wav", 3u << 29);
    fixture::write_rf64_claiming(dir_ / "bomb.wav", 40000, 384000, 10000);
    fixture::write_flac_claiming(audio_fixture("tone_192k.flac"), dir_ / "long.flac", 40000);
    fixture::write_mp3_claiming(audio_fixture("speech.mp3"), dir_ / "long.mp3", 40000);
    fixture::write_zero_tail_wav(dir_ / "zero_tail.wav", 0.5, 256u << 20);
    ASSERT_EQ(::mkfifo((dir_ / "fifo.wav").c_str(), 0600), 0);
    fs::create_directory(dir_ / "folder.wav");
    const fs::path latin1 = copy_fixture("speech.wav", "sp\xe9" "ech.wav");
    const fs::path with_nul = std::string(latin1.string() + '\0' + ".txt");
    struct Case {
        fs::path path;
        std::string error;  // empty: decodes; the whole text, or its beginning when it ends with ": "
        double seconds = 0;   // the decoded length
        SampleLimit limit = {};
    };
    for (const Case& c : {
             Case{flac.rate_jump, fixture::unused_rate_text(1)},
             Case{flac.one_hz, fixture::unused_rate_text(1)},
             Case{flac.silence_655k, fixture::unused_rate_text(655350)},
             // Within the caller's limit at 4 kHz, beyond it once resampled to the last rate.
             Case{flac.slow_to_fast, "too long for this caller", 0, {2'000'000, "too long for this caller"}},
             Case{dir_ / "bomb.wav", "", 5000 / 384e3},
             Case{dir_ / "long.flac", "", 0.25},
             Case{dir_ / "long.mp3", "", speech_duration()},
             Case{dir_ / "zero_tail.wav", "unrecognized audio format: "},
             Case{dir_ / "info_after_speech.wav", "", speech_duration()},
             Case{dir_ / "info_only.wav", "unrecognized audio format: "},
             Case{dir_ / "avi_info.wav", "unrecognized audio format: "},
             Case{dir_ / "fifo.wav", "cannot open " + (dir_ / "fifo.wav").string() + ": not a regular file"},
             Case{dir_ / "folder.wav", "cannot open " + (dir_ / "folder.wav").string() + ": Is a directory (os error 21)"},
             Case{with_nul, "cannot open " + with_nul.string() + ": No such file or directory (os error 2)"},
             Case{latin1, "", speech_duration()},
         }) {
        // The decoders' processor time: their budgets are processor time, and on a busy machine
        // the clock runs at a multiple of it.
        const double cpu_before = fixture::children_cpu_seconds();
        auto native = decode_audio_file(c.path, c.limit);
        auto at16k = decode_audio_16k(c.path, c.limit);
        EXPECT_LT(fixture::children_cpu_seconds() - cpu_before, 30) << c.path;
        if (c.error.empty()) {
            ASSERT_TRUE(native) << c.path << ": " << native.error();
            ASSERT_TRUE(at16k) << c.path << ": " << at16k.error();
            EXPECT_NEAR(double(native->samples.size()) / native->sample_rate, c.seconds, 0.1) << c.path;
            EXPECT_NEAR(double(at16k->size()) / 16000, c.seconds, 0.1) << c.path;
            continue;
        }
        ASSERT_FALSE(native) << c.path;
        ASSERT_FALSE(at16k) << c.path;
        EXPECT_EQ(at16k.error(), native.error());
        if (c.error.ends_with(": ")) EXPECT_TRUE(native.error().starts_with(c.error)) << native.error();
        else EXPECT_EQ(native.error(), c.error);
    }
    EXPECT_LT(fixture::peak_memory_mib(), fixture::crafted_files_memory_mib);
}

// Files whose headers make FFmpeg hold many blocks at once, each within its ceiling on a single
// allocation: their decoder runs out of its own memory within seconds of processor time, under
// 300 MB, with the file's text, and the next file decodes. (Unlimited, FFmpeg takes 1.2 to 2.5 GB
// and tens of seconds over each.)
TEST_F(Decode, FilesThatAskForGigabytesEndInTheirDecoderOnly) {
    if (fixture::address_sanitizer) GTEST_SKIP() << "the decoder's memory limit needs an uninstrumented build";
    const fixture::CraftedHeaps heaps = fixture::write_crafted_heaps(dir_);
    const std::string more_memory = "the file asks for more memory than audio needs";
    struct Case {
        fs::path path;
        std::string error;
    };
    for (const Case& c : {
             Case{heaps.many_tracks_m4a, "decode error: " + more_memory},
             Case{heaps.id3_mp3, "unrecognized audio format: " + more_memory},
             Case{heaps.id3_wav, "unrecognized audio format: " + more_memory},
             Case{heaps.many_tracks_mkv, "unrecognized audio format: " + more_memory},
         }) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_before = fixture::children_cpu_seconds();
        auto decoded = decode_audio_16k(c.path);
        // Processor time: on a busy machine the wall-clock time is a multiple of it.
        EXPECT_LT(fixture::children_cpu_seconds() - cpu_before, 5) << c.path;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.path;
        ASSERT_FALSE(decoded) << c.path;
        EXPECT_TRUE(fixture::answers_crafted_heap(c.error, decoded.error())) << c.path << ": " << decoded.error();
        EXPECT_LT(fixture::peak_child_memory_mib(), 300) << c.path;
    }
    EXPECT_LT(fixture::peak_memory_mib(), 300);
    auto next = decode_audio_file(audio_fixture("speech.mp3"));
    EXPECT_TRUE(next) << next.error();
}

// A decoder that crashes (the tests' build of the program crashes on a file named
// "decoder-crash...") gives the file its text in every form, and the next file decodes.
TEST_F(Decode, ACrashingDecoderGivesItsTextAndTheNextFileDecodes) {
    const fs::path crashing = copy_fixture("speech.wav", "decoder-crash.wav");
    const std::string text = "decode error: the decoder ended by signal 11 (Segmentation fault)";
    auto native = decode_audio_file(crashing);
    ASSERT_FALSE(native);
    EXPECT_EQ(native.error(), text);
    auto at16k = decode_audio_16k(crashing);
    ASSERT_FALSE(at16k);
    EXPECT_EQ(at16k.error(), text);
    auto streamed = decode_audio_stream(crashing, [](std::span<const float>, uint32_t) { return Result<>{}; });
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error(), text);
    auto next = decode_audio_file(audio_fixture("speech.wav"));
    EXPECT_TRUE(next) << next.error();
}

// The processes started by `parent`, from /proc.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    std::ifstream list("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    for (pid_t pid; list >> pid;) children.push_back(pid);
    return children;
}

// This process's decoder server: its one child whose arguments end in "--serve".
pid_t decoder_server_pid() {
    for (pid_t pid : children_of(::getpid())) {
        std::ifstream command_line("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        const std::string args((std::istreambuf_iterator<char>(command_line)), {});
        if (args.ends_with(std::string("--serve") + '\0')) return pid;
    }
    return -1;
}

// The decoder server killed between two files is started again by the next one.
TEST_F(Decode, TheNextFileWorksAfterTheDecoderServerIsKilled) {
    auto first = decode_audio_file(audio_fixture("speech.wav"));
    ASSERT_TRUE(first) << first.error();
    const pid_t server = decoder_server_pid();
    ASSERT_GT(server, 0);
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    // Dead but not reaped (a zombie): the next request finds it so.
    auto state = [&] {
        std::string stat;
        std::getline(std::ifstream("/proc/" + std::to_string(server) + "/stat"), stat);
        return stat.substr(stat.rfind(')') + 2, 1);
    };
    while (state() != "Z") std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto next = decode_audio_16k(audio_fixture("speech.mp3"));
    ASSERT_TRUE(next) << next.error();
    EXPECT_NEAR(double(next->size()) / 16000, speech_duration(), 0.1);
    EXPECT_GT(decoder_server_pid(), 0);
    EXPECT_NE(decoder_server_pid(), server);
}

// A caller that stops taking samples ends the file's decoder: once the call returns, the
// server's monitor has reaped it, and the monitor ends too.
TEST_F(Decode, AFilesDecoderEndsWhenItsCallerGivesUp) {
    fixture::write_repeated(audio_fixture("speech.mp3"), dir_ / "long.mp3", 200);
    int calls = 0;
    auto stopped = decode_audio_stream(dir_ / "long.mp3", [&](std::span<const float>, uint32_t) -> Result<> {
        return ++calls == 2 ? fail("enough") : Result<>{};
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "enough");
    const pid_t server = decoder_server_pid();
    ASSERT_GT(server, 0);
    for (pid_t monitor : children_of(server)) EXPECT_EQ(children_of(monitor), std::vector<pid_t>{}) << monitor;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!children_of(server).empty() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(children_of(server), std::vector<pid_t>{});
}

// A caller's limit ends decoding as soon as the samples would pass it, with the caller's text.
TEST_F(Decode, DecodingStopsAtTheCallersLimit) {
    const SampleLimit limit{16000, "too long for this caller"};
    for (const char* name : {"speech.wav", "speech_48k_stereo.wav"}) {
        auto native = decode_audio_file(audio_fixture(name), limit);
        ASSERT_FALSE(native) << name;
        EXPECT_EQ(native.error(), "too long for this caller");
        auto at16k = decode_audio_16k(audio_fixture(name), limit);
        ASSERT_FALSE(at16k) << name;
        EXPECT_EQ(at16k.error(), "too long for this caller");
    }
    auto fits = decode_audio_16k(audio_fixture("speech.wav"), {size_t(speech_duration() * 16000) + 100, "no"});
    EXPECT_TRUE(fits) << fits.error();
}

// Decoding straight to 16 kHz gives exactly what resampling the whole decoded file gives.
TEST_F(Decode, SixteenKilohertzBufferByBufferEqualsTheWholeFileResampled) {
    for (const char* name : {"speech.wav", "speech_22k.wav", "speech_44k_stereo.wav", "speech_48k_stereo.wav",
                             "speech.mp3", "speech.ogg"}) {
        auto whole = decode_audio_file(audio_fixture(name));
        ASSERT_TRUE(whole) << name;
        auto expected = resample_to_16k(std::move(whole->samples), whole->sample_rate);
        auto streamed = decode_audio_16k(audio_fixture(name));
        ASSERT_TRUE(streamed) << name << ": " << streamed.error();
        EXPECT_EQ(*streamed, expected) << name;
    }
    // 400 segments of alternating rates: each one resampled from its own rate, in one pass.
    fixture::write_repeated(audio_fixture("rate_change.mp3"), dir_ / "alternating.mp3", 200);
    auto alternating = decode_audio_16k(dir_ / "alternating.mp3");
    ASSERT_TRUE(alternating) << alternating.error();
    EXPECT_NEAR(double(alternating->size()) / 16000, 200 * 2.1, 200 * 0.05);
    auto native = decode_audio_file(dir_ / "alternating.mp3");
    ASSERT_TRUE(native) << native.error();
    EXPECT_EQ(native->sample_rate, 16000u);
    EXPECT_NEAR(double(native->samples.size()) / 16000, 200 * 2.1, 200 * 0.05);
}

}  // namespace
}  // namespace vl
