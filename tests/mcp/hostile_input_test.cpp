// Crafted files and paths through the real velloran-mcp over standard input, with the stand-in
// engine: each call gets its answer within seconds, in bounded memory, and the server answers a
// ping afterwards.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json_strict.h"
#include "common/process.h"
#include "tests/fixtures/audio/audio_fixtures.h"
#include "tests/fixtures/audio/crafted_files.h"
#include "tests/fixtures/process/checked_child.h"

namespace hostile_input_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const fs::path build_dir = VELLORAN_BINARY_DIR;
const fs::path engine = build_dir / "engine" / "libparakeet.so";
const fs::path standard_model = build_dir / "fixtures" / "engine" / "standard.gguf";

constexpr bool sanitized = vl::fixture::address_sanitizer;

// One server; with `address_space_kib`, under that address-space limit (a shell sets it and
// then becomes the server); with `decoder`, decoding with that program instead of the one beside it.
class Server {
public:
    Server(const fs::path& home, long address_space_kib = 0, const std::string& decoder = {}) {
        vl::SpawnOptions options;
        options.stdin_mode = vl::StdioMode::pipe;
        options.stdout_mode = vl::StdioMode::pipe;
        options.stderr_mode = vl::StdioMode::inherit;
        options.environment = std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                                       "STT_DLL=" + engine.string(),
                                                       "STT_MODEL=" + standard_model.string()};
        if (!decoder.empty()) options.environment->push_back("VELLORAN_DECODER=" + decoder);
        const fs::path program = VELLORAN_MCP;
        auto child = address_space_kib > 0
                         ? vl::fixture::CheckedChild::spawn("/bin/sh",
                                                            {"-c", "ulimit -v " + std::to_string(address_space_kib) +
                                                                       " && exec \"$0\"",
                                                             program.string()},
                                                            options, "velloran-mcp")
                         : vl::fixture::CheckedChild::spawn(program, {}, options);
        EXPECT_TRUE(child) << child.error();
        if (child) child_ = std::move(*child);
    }

    // The reply to one request, or a null value when none came within `limit`.
    json request(const std::string& method, const json& params, std::chrono::seconds limit) {
        json message = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}};
        if (!vl::write_all(child_.stdin_fd().get(), vl::json::write(message) + "\n")) return nullptr;
        const auto deadline = Clock::now() + limit;
        for (;;) {
            if (auto newline = pending_.find('\n'); newline != std::string::npos) {
                std::string line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                auto reply = vl::json::parse_text(line);
                return reply ? *reply : json(nullptr);
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return nullptr;
            pollfd p{child_.stdout_fd().get(), POLLIN, 0};
            if (::poll(&p, 1, int(left)) <= 0) continue;
            char buffer[4096];
            ssize_t n = ::read(child_.stdout_fd().get(), buffer, sizeof buffer);
            if (n <= 0) return nullptr;  // the server has ended
            pending_.append(buffer, size_t(n));
        }
    }

    // The tool's {isError, text}, or {true, "no answer"}.
    std::pair<bool, std::string> transcribe(const std::string& path, std::chrono::seconds limit) {
        json reply = request("tools/call", {{"name", "transcribe_audio"}, {"arguments", {{"path", path}}}}, limit);
        if (!reply.is_object() || !reply.contains("result")) return {true, "no answer"};
        const json& result = reply["result"];
        return {result["isError"].get<bool>(), result["content"][0]["text"].get<std::string>()};
    }

    bool ping() {
        json reply = request("ping", json::object(), std::chrono::seconds(10));
        return reply.is_object() && reply.contains("result");
    }

    void finish() {
        child_.stdin_fd().reset();
        auto code = child_.wait();
        EXPECT_TRUE(code && *code == 0);
    }

private:
    vl::fixture::CheckedChild child_;
    std::string pending_;
    int id_ = 0;
};

class HostileInput : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/velloran-mcp-hostile-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

using vl::fixture::peak_child_memory_mib;

TEST_F(HostileInput, CraftedFilesAreAnsweredAndTheServerGoesOn) {
    using vl::fixture::audio_fixture;
    const vl::fixture::CraftedFlac flac = vl::fixture::write_crafted_flac(dir_);
    vl::fixture::write_rf64_claiming(dir_ / "bomb.wav", 40000, 384000, 10000);
    vl::fixture::write_flac_claiming(audio_fixture("tone_192k.flac"), dir_ / "long.flac", 40000);
    vl::fixture::write_mp3_claiming(audio_fixture("speech.mp3"), dir_ / "long.mp3", 40000);
    vl::fixture::write_zero_tail_wav(dir_ / "zero_tail.wav", 0.5, 256u << 20);
    vl::fixture::write_repeated(audio_fixture("rate_change.mp3"), dir_ / "alternating.mp3", 200);
    vl::fixture::write_wav_info_claiming(audio_fixture("speech.wav"), dir_ / "info_after_speech.wav", 3u << 29);
    vl::fixture::write_wav_info_claiming(dir_ / "info_only.wav", 1u << 30);
    vl::fixture::write_avi_info_claiming(dir_ / "avi_info.wav", 3u << 29);
    ASSERT_EQ(::mkfifo((dir_ / "fifo.wav").c_str(), 0600), 0);
    fs::create_directory(dir_ / "folder.wav");
    const fs::path speech = dir_ / "speech.wav";
    fs::copy_file(audio_fixture("speech.wav"), speech);
    // The name before the NUL exists: the call must not transcribe it.
    const std::string with_nul = speech.string() + std::string(1, '\0') + ".txt";

    struct Case {
        std::string path;
        bool is_error;
        std::string text;  // the whole reply, or its beginning when it ends with ": "; any transcript when empty
    };
    // No address-space limit: the decoder alone keeps the memory bounded.
    Server server(dir_);
    for (const Case& c : {
             Case{flac.rate_jump.string(), true, vl::fixture::unused_rate_text(1)},
             Case{flac.one_hz.string(), true, vl::fixture::unused_rate_text(1)},
             Case{flac.silence_655k.string(), true, vl::fixture::unused_rate_text(655350)},
             Case{(dir_ / "bomb.wav").string(), false, ""},
             Case{(dir_ / "long.flac").string(), false, ""},
             Case{(dir_ / "long.mp3").string(), false, ""},
             Case{(dir_ / "alternating.mp3").string(), false, ""},
             Case{(dir_ / "zero_tail.wav").string(), true, "unrecognized audio format: "},
             Case{(dir_ / "info_after_speech.wav").string(), false, "alpha bravo charlie delta"},
             Case{(dir_ / "info_only.wav").string(), true, "unrecognized audio format: "},
             Case{(dir_ / "avi_info.wav").string(), true, "unrecognized audio format: "},
             Case{(dir_ / "fifo.wav").string(), true, "file not found: " + (dir_ / "fifo.wav").string()},
             Case{(dir_ / "folder.wav").string(), true, "file not found: " + (dir_ / "folder.wav").string()},
             Case{with_nul, true, "file not found: " + with_nul},
             Case{speech.string(), false, "alpha bravo charlie delta"},
         }) {
        auto [is_error, text] = server.transcribe(c.path, std::chrono::seconds(30));
        EXPECT_EQ(is_error, c.is_error) << c.path << ": " << text;
        if (c.text.ends_with(": ")) {
            EXPECT_TRUE(text.starts_with(c.text)) << text;
        } else if (!c.text.empty()) {
            EXPECT_EQ(text, c.text);
        }
        ASSERT_TRUE(server.ping()) << "after " << c.path;
    }
    server.finish();
    EXPECT_LT(peak_child_memory_mib(), vl::fixture::crafted_files_memory_mib);
}

// Files whose headers make FFmpeg hold gigabytes (each block within its ceiling), and a decoder
// that crashes (the tests' build of the decoder crashes on a file named "decoder-crash..."):
// each call is answered within 10 s of the decoders' processor time (30 s on the clock, for a
// busy machine), no process of the server takes 300 MB, and a ping and a good file work
// afterwards.
TEST_F(HostileInput, FilesThatAskForGigabytesOrCrashTheDecoderAreAnswered) {
    if (sanitized) GTEST_SKIP() << "the decoder's memory limit needs an uninstrumented build";
    const vl::fixture::CraftedHeaps heaps = vl::fixture::write_crafted_heaps(dir_);
    const fs::path crashing = dir_ / "decoder-crash.wav";
    fs::copy_file(vl::fixture::audio_fixture("speech.wav"), crashing);
    const std::string more_memory = "the file asks for more memory than audio needs";
    struct Case {
        fs::path path;
        std::string text;
    };
    Server server(dir_, 0, std::getenv("VELLORAN_DECODER"));
    for (const Case& c : {
             Case{heaps.many_tracks_m4a, "decode error: " + more_memory},
             Case{heaps.id3_mp3, "unrecognized audio format: " + more_memory},
             Case{heaps.id3_wav, "unrecognized audio format: " + more_memory},
             Case{heaps.many_tracks_mkv, "unrecognized audio format: " + more_memory},
             Case{crashing, "decode error: the decoder ended by signal 11 (Segmentation fault)"},
         }) {
        auto [is_error, text] = server.transcribe(c.path.string(), std::chrono::seconds(30));
        EXPECT_TRUE(is_error) << c.path;
        EXPECT_TRUE(vl::fixture::answers_crafted_heap(c.text, text)) << c.path << ": " << text;
        ASSERT_TRUE(server.ping()) << "after " << c.path;
    }
    auto [speech_error, speech] = server.transcribe(vl::fixture::audio_fixture("speech.wav").string(),
                                                    std::chrono::seconds(30));
    EXPECT_FALSE(speech_error) << speech;
    EXPECT_EQ(speech, "alpha bravo charlie delta");
    const double cpu_before = vl::fixture::children_cpu_seconds();
    server.finish();
    EXPECT_LT(peak_child_memory_mib(), 300);
    // The server's own processor time is counted with its decoders'.
    EXPECT_LT(vl::fixture::children_cpu_seconds() - cpu_before, 5 * 10);
}

// A valid file longer than one engine call takes: decoding stops with an error answer (the
// engine's too-long text, or the decoder's memory text under the limit) and the server goes on.
TEST_F(HostileInput, ALongValidFileFailsAndTheServerGoesOn) {
    if (sanitized) GTEST_SKIP() << "the address-space limit needs an uninstrumented build";
    vl::fixture::write_long_wav(dir_ / "long.wav", (uint64_t(1) << 31) + 16000, 16000);
    Server server(dir_, 768 * 1024);
    auto [is_error, text] = server.transcribe((dir_ / "long.wav").string(), std::chrono::seconds(60));
    EXPECT_TRUE(is_error) << text;
    EXPECT_TRUE(text == "audio clip too long for a single call" || text.starts_with("decode error: ")) << text;
    EXPECT_TRUE(server.ping());
    auto [speech_error, speech] = server.transcribe(vl::fixture::audio_fixture("speech.wav").string(),
                                                    std::chrono::seconds(30));
    EXPECT_FALSE(speech_error) << speech;
    server.finish();
}

}  // namespace
}  // namespace hostile_input_test
