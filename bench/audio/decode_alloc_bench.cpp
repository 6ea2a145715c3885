// The largest single block FFmpeg allocates while the decoder reads a long file of each supported
// container and codec, against the ceiling the decoder sets for FFmpeg: every file must decode to
// its whole length under it. The files (two hours by default) are made once with ffmpeg under the
// build folder.
//   decode_alloc_bench [seconds of audio, default 7200] [only the files whose name contains this]
//
// FFmpeg allocates through posix_memalign (av_malloc) and realloc (av_realloc); this program
// defines both, notes the largest request and hands it on to the C library. The decoder's own
// buffers come from operator new and are not counted.
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "audio-util/decoder_child.h"

extern "C" {
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_realloc(void* block, size_t size);
}

namespace {

std::atomic<size_t> largest_request{0};

void note_request(size_t size) {
    size_t seen = largest_request.load(std::memory_order_relaxed);
    while (size > seen && !largest_request.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}

}  // namespace

extern "C" int posix_memalign(void** out, size_t alignment, size_t size) {
    note_request(size);
    void* block = __libc_memalign(alignment, size);
    if (!block) return ENOMEM;
    *out = block;
    return 0;
}

extern "C" void* realloc(void* block, size_t size) {
    note_request(size);
    return __libc_realloc(block, size);
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int run_shell(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct LongFile {
    const char* name;
    const char* encoding;  // ffmpeg output options
};

// Two tones, one per channel, at 48 kHz: every supported container with its usual codecs, at the
// rates that give the most packets per hour.
constexpr LongFile long_files[] = {
    {"wav_16k_mono.wav", "-ac 1 -ar 16000 -c:a pcm_s16le"},
    {"wav_48k_stereo.wav", "-c:a pcm_s16le"},
    {"wav_adpcm.wav", "-c:a adpcm_ms"},
    {"mp3_48k.mp3", "-c:a libmp3lame -b:a 128k"},
    {"mp3_8k_mono.mp3", "-ac 1 -ar 8000 -c:a libmp3lame -b:a 16k"},
    {"flac_48k.flac", "-c:a flac"},
    {"vorbis_48k.ogg", "-c:a libvorbis -q:a 3"},
    {"aac_48k.m4a", "-c:a aac -b:a 128k"},
    {"aac_16k_mono.m4a", "-ac 1 -ar 16000 -c:a aac -b:a 32k"},
    {"aac_48k.aac", "-c:a aac -b:a 128k -f adts"},
    {"mp3_48k.mp4", "-c:a libmp3lame -b:a 128k"},
    {"pcm_48k.mov", "-c:a pcm_s16le"},
    {"vorbis_48k.mkv", "-c:a libvorbis -q:a 3"},
    {"vorbis_48k.webm", "-c:a libvorbis -q:a 3"},
};

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 7200;
    const std::string only = argc > 2 ? argv[2] : "";
    const fs::path dir = fs::path(VELLORAN_BINARY_DIR) / "bench" / "audio" / ("long_" + std::to_string(seconds) + "s");
    fs::create_directories(dir);
    std::printf("%-20s %9s %11s %9s %s\n", "file", "MiB", "decoded s", "s taken", "largest FFmpeg block");
    int failures = 0;
    for (const LongFile& f : long_files) {
        if (std::string(f.name).find(only) == std::string::npos) continue;
        const fs::path path = dir / f.name;
        if (!fs::exists(path)) {
            const std::string d = std::to_string(seconds);
            const std::string part = path.string() + ".part" + path.extension().string();
            std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + d +
                              " -f lavfi -i sine=frequency=700:sample_rate=48000:duration=" + d +
                              " -filter_complex amerge=inputs=2 " + f.encoding + " \"" + part + "\" && mv \"" + part +
                              "\" \"" + path.string() + "\"";
            if (run_shell(cmd) != 0) {
                std::fprintf(stderr, "ffmpeg could not make %s\n", f.name);
                return 1;
            }
        }
        largest_request = 0;
        size_t samples = 0;
        uint32_t rate = 0;
        const auto start = Clock::now();
        // In this process, where the requests are seen (the decoder program runs the same code).
        auto decoded = vl::decode_in_process(path, [&](std::span<const float> mono, uint32_t r) -> vl::Result<> {
            samples += mono.size();
            rate = r;
            return {};
        }, {});
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        const double length = rate ? double(samples) / rate : 0.0;
        // The whole length, give or take an encoder's priming and padding.
        const bool whole = decoded && length > seconds - 0.5 && length < seconds + 0.5;
        failures += whole ? 0 : 1;
        std::printf("%-20s %9.1f %11.2f %9.2f %8.2f MiB%s\n", f.name, double(fs::file_size(path)) / 1048576.0, length,
                    took, double(largest_request.load()) / 1048576.0,
                    whole ? "" : decoded ? "  NOT WHOLE" : ("  " + decoded.error()).c_str());
    }
    return failures ? 1 : 0;
}
