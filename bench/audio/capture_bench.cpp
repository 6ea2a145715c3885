// Live capture on a private PulseAudio daemon with a null sink:
// - latency from a played click to the chunk that holds it (measured from the moment the click
//   is due at the sink, counted from when the player's stream starts, so an upper bound that
//   includes the player's own start-up);
// - CPU time of the capture per hour, from a run of speech played in a loop.
//   capture_bench [seconds of capture for the CPU figure, default 30]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "audio/audio.h"
#include "common/channel.h"
#include "tests/fixtures/audio/audio_fixtures.h"
#include "tests/fixtures/audio/pulse_harness.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double cpu_seconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

struct Capture {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    // Arrival of each chunk and the index of its first sample above 0.5 (-1: none).
    std::vector<std::pair<Clock::time_point, long>> chunk_clicks;
    std::thread thread;
    vl::Receiver<bool> started;

    void start(const std::string& device) {
        auto signal = vl::make_channel<bool>();
        started = std::move(signal.receiver);
        thread = std::thread([this, device, sender = std::move(signal.sender)]() mutable {
            vl::CaptureCallbacks callbacks;
            callbacks.send_chunk = [this](vl::AudioChunk chunk) -> vl::Result<> {
                auto at = Clock::now();
                auto loud = std::find_if(chunk.begin(), chunk.end(), [](float x) { return std::fabs(x) > 0.5f; });
                long index = loud == chunk.end() ? -1 : long(loud - chunk.begin());
                std::lock_guard lock(mutex);
                chunk_clicks.emplace_back(at, index);
                return {};
            };
            callbacks.emit_level = [](float) {};
            callbacks.started = [&sender] { (void)sender.send(true); };
            auto r = vl::run_capture(device, callbacks, stop, nullptr, 16000);
            if (!r) std::fprintf(stderr, "capture: %s\n", r.error().c_str());
            sender.reset();
        });
    }
    void finish() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int cpu_run_s = argc > 1 ? std::atoi(argv[1]) : 30;
    auto server = vl::fixture::PulseServer::start_for_this_process({"out", "Bench Output", "float32le", 48000, 2});
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().c_str());
        return 1;
    }
    auto& pulse = **server;

    // A click 300 ms into a file of silence, played ten times.
    const double click_at = 0.3;
    std::vector<float> clip(48000, 0.0f);
    for (int i = 0; i < 48; ++i) clip[size_t(click_at * 48000) + size_t(i)] = 0.9f;
    auto click = pulse.dir() / "click.wav";
    if (!vl::fixture::write_wav(click, clip, 48000, 1, vl::fixture::WavSample::f32)) return 1;

    std::vector<double> latencies, fills;
    for (int round = 0; round < 10; ++round) {
        Capture capture;
        capture.start("sys:");
        if (!capture.started.recv().value_or(false)) return 1;
        auto played = Clock::now();
        if (!pulse.play("out", click)) return 1;
        capture.finish();
        for (auto& [at, index] : capture.chunk_clicks) {
            if (index >= 0) {
                latencies.push_back(std::chrono::duration<double, std::milli>(at - played).count() - click_at * 1000);
                fills.push_back((2560.0 - double(index)) / 16.0);  // ms of audio after the click in its chunk
                break;
            }
        }
    }
    std::sort(latencies.begin(), latencies.end());
    if (latencies.empty()) {
        std::fprintf(stderr, "no click was captured\n");
        return 1;
    }
    std::sort(fills.begin(), fills.end());
    std::printf("click to chunk (upper bound, incl. player start-up): min %.1f ms, median %.1f ms, max %.1f ms\n",
                latencies.front(), latencies[latencies.size() / 2], latencies.back());
    std::printf("  of which the chunk was still filling after the click (0..160 ms): median %.1f ms\n",
                fills[fills.size() / 2]);

    Capture capture;
    capture.start("sys:");
    if (!capture.started.recv().value_or(false)) return 1;
    double cpu_before = cpu_seconds();
    auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(cpu_run_s))
        if (!pulse.play("out", vl::fixture::audio_fixture("speech_48k_stereo.wav"))) return 1;
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = cpu_seconds() - cpu_before;
    capture.finish();
    std::printf("capture CPU: %.3f s over %.1f s of capture = %.1f s per hour (%.3f %% of one core)\n", cpu, wall,
                cpu * 3600.0 / wall, 100.0 * cpu / wall);
    return 0;
}
