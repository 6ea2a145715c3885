// Speech output latency on a private PulseAudio daemon with a null sink: the time from handing
// a click to queue_for_playback (output already open, as the speak worker has it) to the click's
// first sample on the sink's monitor, beside paplay of the same click into the same sink (from
// starting the program). Both are seen by the same in-process capture of the monitor (10 ms
// fragments), whose own delay is in both figures. The microphone gate holds 350 ms after the
// last buffer of speech, so the speech figure must stay well under that.
//   playback_bench [rounds, default 20]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/pulse_audio.h"
#include "speak/playback.h"
#include "tests/fixtures/audio/audio_fixtures.h"
#include "tests/fixtures/audio/pulse_harness.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct NoEvents : vl::EventTarget {
    vl::Result<> emit(std::string_view, std::string) override { return {}; }
};

// Watches the monitor for the first sample above 0.5 after arm().
class ClickWatch {
public:
    void arm() {
        heard_ = Clock::time_point{};
        armed_ = true;
    }
    void on_data(const void* data, size_t bytes) {
        if (!armed_) return;
        auto samples = static_cast<const float*>(data);
        for (size_t i = 0; i < bytes / sizeof(float); ++i) {
            if (std::fabs(samples[i]) > 0.5f) {
                heard_ = Clock::now();
                armed_ = false;
                return;
            }
        }
    }
    // Milliseconds from `since` to the click; negative when it was not heard within 3 s.
    double wait(Clock::time_point since) {
        while (armed_ && Clock::now() - since < 3s) std::this_thread::sleep_for(1ms);
        if (armed_) return -1.0;
        return std::chrono::duration<double, std::milli>(heard_.load() - since).count();
    }

private:
    std::atomic<bool> armed_{false};
    std::atomic<Clock::time_point> heard_{};
};

void report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    double median = ms[ms.size() / 2];
    std::printf("%-44s min %6.1f  median %6.1f  max %6.1f ms   median / 350 ms hold = %.3f\n", what, ms.front(), median,
                ms.back(), median / 350.0);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    auto server = vl::fixture::PulseServer::start_for_this_process({"out", "Bench Output", "float32le", 48000, 2});
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().c_str());
        return 1;
    }
    auto& pulse = **server;

    ClickWatch watch;
    auto capture = vl::platform::PulseCapture::open(
        "out.monitor", 1, 48000, true, [&watch](const void* d, size_t n) { watch.on_data(d, n); }, [](const std::string&) {});
    if (!capture) {
        std::fprintf(stderr, "capture: %s\n", capture.error().c_str());
        return 1;
    }

    std::vector<float> click(48, 0.9f);  // 1 ms
    std::vector<float> clip(48000 / 5, 0.0f);
    std::copy(click.begin(), click.end(), clip.begin());
    auto click_file = pulse.dir() / "click.wav";
    if (!vl::fixture::write_wav(click_file, clip, 48000, 1, vl::fixture::WavSample::f32)) return 1;

    std::vector<double> speech, paplay;
    {
        NoEvents events;
        auto playback = std::make_shared<vl::SpeakPlayback>(std::make_shared<vl::MicGate>());
        vl::SpeakOutputState state(playback);
        if (auto opened = vl::ensure_speak_output(state, {}, events); !opened) {
            std::fprintf(stderr, "output: %s\n", opened.error().c_str());
            return 1;
        }
        std::this_thread::sleep_for(500ms);
        for (int r = 0; r < rounds; ++r) {
            watch.arm();
            auto t0 = Clock::now();
            if (!vl::queue_for_playback(state, click, 48000)) return 1;
            double ms = watch.wait(t0);
            if (ms >= 0) speech.push_back(ms);
            std::this_thread::sleep_for(300ms);
        }
    }
    for (int r = 0; r < rounds; ++r) {
        watch.arm();
        auto t0 = Clock::now();
        auto player = pulse.start_playing("out", click_file);
        if (!player) return 1;
        double ms = watch.wait(t0);
        if (ms >= 0) paplay.push_back(ms);
        (void)player->wait();
        std::this_thread::sleep_for(100ms);
    }
    if (speech.empty() || paplay.empty()) {
        std::fprintf(stderr, "no click was heard\n");
        return 1;
    }
    std::printf("click to the sink's monitor, %d rounds (capture delay included in both):\n", rounds);
    report("queue_for_playback (output open)", speech);
    report("paplay of the same click (program start)", paplay);
    std::sort(speech.begin(), speech.end());
    std::sort(paplay.begin(), paplay.end());
    std::printf("median speech / median paplay = %.3f\n", speech[speech.size() / 2] / paplay[paplay.size() / 2]);
    return 0;
}
