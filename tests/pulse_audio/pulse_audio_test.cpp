// Record and playback streams of the platform layer against a private PulseAudio daemon: a stream
// destroyed at any moment of its life never leaves a callback running on what it freed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/pulse_audio.h"
#include "tests/fixtures/audio/pulse_harness.h"

namespace vl::platform {
namespace {

using fixture::PulseServer;

// What the callbacks of one kind of stream report: how many run at this moment, and how often
// a callback was destroyed while one of them ran.
struct CallbackProbe {
    std::atomic<int> running{0};
    std::atomic<int> destroyed_while_running{0};
    std::atomic<long> calls{0};
};

// Owned by a callback: its destruction is the callback's, and it carries heap memory the
// callback reads, so that a callback running on after it shows up (and AddressSanitizer sees it).
struct CallbackOwned {
    CallbackProbe* probe = nullptr;  // null once moved from
    std::vector<unsigned char> payload = std::vector<unsigned char>(4096, 1);

    explicit CallbackOwned(CallbackProbe& p) : probe(&p) {}
    CallbackOwned(CallbackOwned&& other) noexcept
        : probe(std::exchange(other.probe, nullptr)), payload(std::move(other.payload)) {}
    CallbackOwned(const CallbackOwned& other) = default;
    ~CallbackOwned() {
        if (probe && probe->running.load() > 0) probe->destroyed_while_running.fetch_add(1);
    }

    // Reads the payload for a while, as real work on the stream's thread would; a longer stay in
    // the callback makes a teardown that races it likely to meet it.
    void work() const {
        probe->running.fetch_add(1);
        probe->calls.fetch_add(1);
        unsigned sum = 0;
        for (int pass = 0; pass < 40; ++pass)
            for (unsigned char b : payload) sum += b;
        if (sum == 0) probe->calls.fetch_add(1);  // never: keeps the loop
        probe->running.fetch_sub(1);
    }
};

// Opens and destroys streams in rounds, each living a random 0–10 ms.
template <class Open>
void open_and_destroy(int rounds, unsigned seed, Open open) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> lifetime_us(0, 10000);
    for (int i = 0; i < rounds; ++i) {
        auto stream = open();
        ASSERT_TRUE(stream) << "round " << i << ": " << stream.error();
        std::this_thread::sleep_for(std::chrono::microseconds(lifetime_us(random)));
    }
}

TEST(PulseStreams, DestroyingAStreamAtAnyMomentLeavesNoCallbackRunning) {
    auto server = PulseServer::start_for_this_process({"out", "Out", "float32le", 48000, 2});
    ASSERT_TRUE(server) << server.error();

    constexpr int rounds = 2000;
    CallbackProbe capture_probe, playback_probe;
    std::thread captures([&] {
        open_and_destroy(rounds, 1, [&] {
            return PulseCapture::open(
                "out.monitor", 2, 48000, true,
                [owned = CallbackOwned(capture_probe)](const void*, size_t) { owned.work(); },
                [owned = CallbackOwned(capture_probe)](const std::string&) { owned.work(); });
        });
    });
    open_and_destroy(rounds, 2, [&] {
        return PulsePlayback::open(
            "out", 2, 48000, PulsePlayback::SampleType::f32, 20,
            [owned = CallbackOwned(playback_probe)](void* data, size_t bytes) {
                std::memset(data, 0, bytes);
                owned.work();
            },
            [owned = CallbackOwned(playback_probe)](const std::string&) { owned.work(); });
    });
    captures.join();

    // The streams did run their callbacks (a capture that lives 0 ms may see none), and none was
    // destroyed under a running one.
    EXPECT_GT(capture_probe.calls.load(), rounds / 4);
    EXPECT_GT(playback_probe.calls.load(), rounds / 4);
    EXPECT_EQ(capture_probe.destroyed_while_running.load(), 0);
    EXPECT_EQ(playback_probe.destroyed_while_running.load(), 0);
}

// The test's clients keep out of the home: libpulse would otherwise read its configuration
// from ~/.config/pulse and write a cookie there, in the home of whoever runs the tests.
TEST(PulseStreams, ClientsOfThisProcessLeaveTheHomeAlone) {
    char pattern[] = "/tmp/vl-pulse-home.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path home = pattern;
    const char* caller_home = std::getenv("HOME");
    const std::string saved_home = caller_home ? caller_home : "";
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    {
        auto server = PulseServer::start_for_this_process({"out", "Out", "float32le", 48000, 2});
        ASSERT_TRUE(server) << server.error();
        auto playback = PulsePlayback::open(
            "out", 2, 48000, PulsePlayback::SampleType::f32, 20,
            [](void* data, size_t bytes) { std::memset(data, 0, bytes); }, [](const std::string&) {});
        ASSERT_TRUE(playback) << playback.error();
    }
    std::vector<std::string> written;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
        written.push_back(entry.path().string());
    EXPECT_EQ(written, std::vector<std::string>{});
    if (caller_home) setenv("HOME", saved_home.c_str(), 1);
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace vl::platform
