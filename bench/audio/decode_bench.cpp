// Decoding and resampling one hour of 48 kHz stereo MP3 to 16 kHz mono: decode_audio_16k (buffer
// by buffer, as the file job does) against `ffmpeg -i X -ac 1 -ar 16000 -f f32le -` on the same file, with the
// time and the peak memory of each. The MP3 is made once with ffmpeg under the build folder.
//   decode_bench [seconds of audio, default 3600]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "audio-util/decode.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int run_shell(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 3600;
    const fs::path dir = fs::path(VELLORAN_BINARY_DIR) / "bench" / "audio";
    fs::create_directories(dir);
    const fs::path mp3 = dir / ("stereo48k_" + std::to_string(seconds) + "s.mp3");
    if (!fs::exists(mp3)) {
        std::printf("making %s ...\n", mp3.c_str());
        // Two different tones with a slow sweep, so neither channel is trivially compressible.
        std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i \"aevalsrc=0.4*sin(2*PI*(300+50*sin(t/7))*t)|"
                          "0.3*sin(2*PI*(700+80*sin(t/5))*t):s=48000:d=" +
                          std::to_string(seconds) + "\" -c:a libmp3lame -b:a 128k -f mp3 \"" + mp3.string() + ".part\" && mv \"" +
                          mp3.string() + ".part\" \"" + mp3.string() + "\"";
        if (run_shell(cmd) != 0) {
            std::fprintf(stderr, "ffmpeg could not make the test file\n");
            return 1;
        }
    }

    // ffmpeg first, in a child, so its memory is measured apart from ours.
    auto start = Clock::now();
    std::string cmd = "ffmpeg -nostdin -v error -i \"" + mp3.string() + "\" -ac 1 -ar 16000 -f f32le - | wc -c > \"" +
                      (dir / "ffmpeg_bytes.txt").string() + "\"";
    if (run_shell(cmd) != 0) return 1;
    double ffmpeg_s = seconds_since(start);
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    double ffmpeg_mib = double(children.ru_maxrss) / 1024.0;

    start = Clock::now();
    auto at16k = vl::decode_audio_16k(mp3);
    if (!at16k) {
        std::fprintf(stderr, "%s\n", at16k.error().c_str());
        return 1;
    }
    double ours_s = seconds_since(start);
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    double ours_mib = double(self.ru_maxrss) / 1024.0;

    std::printf("audio: %d s of 48 kHz stereo MP3 (%.1f MiB)\n", seconds, double(fs::file_size(mp3)) / 1048576.0);
    std::printf("ours:   %.2f s (%.0fx real time), %zu samples at 16 kHz, peak RSS %.0f MiB\n", ours_s,
                seconds / ours_s, at16k->size(), ours_mib);
    std::printf("ffmpeg: %.2f s (%.0fx real time), peak RSS %.0f MiB\n", ffmpeg_s, seconds / ffmpeg_s, ffmpeg_mib);
    std::printf("time ratio ours/ffmpeg %.2f, memory ratio %.1f\n", ours_s / ffmpeg_s, ours_mib / ffmpeg_mib);
    return 0;
}
