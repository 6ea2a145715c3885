// What decoding in a child process costs and takes.
//   decode_child_bench              the start-up cost per file: a file of 0.1 s decoded in a child
//                                   and in this process, alternately, 41 times each (medians)
//   decode_child_bench FILE...      each file decoded in a child and in this process: the times
//                                   and the children's peak memory so far (run once per file
//                                   for each file's own peak)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "audio-util/decoder_child.h"
#include "tests/fixtures/audio/audio_fixtures.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Processor time of the children waited for so far, in milliseconds.
double children_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    auto ms = [](timeval t) { return double(t.tv_sec) * 1000.0 + double(t.tv_usec) / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double peak_child_mib() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

// Milliseconds one decode takes; 0 when it failed.
template <class Decode>
double timed_ms(const fs::path& file, Decode decode) {
    size_t samples = 0;
    auto start = Clock::now();
    auto decoded = decode(file, [&](std::span<const float> mono, uint32_t) -> vl::Result<> {
        samples += mono.size();
        return {};
    });
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!decoded) std::fprintf(stderr, "%s: %s\n", file.c_str(), decoded.error().c_str());
    return decoded ? ms : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
    vl::init_audio_decoding();
    auto in_child = [](const fs::path& f, const vl::DecodedBufferSink& sink) { return vl::decode_in_child(f, sink, {}); };
    auto in_process = [](const fs::path& f, const vl::DecodedBufferSink& sink) { return vl::decode_in_process(f, sink, {}); };
    if (argc > 1) {
        for (int i = 1; i < argc; ++i) {
            const double child = timed_ms(argv[i], in_child);
            const double here = timed_ms(argv[i], in_process);
            std::printf("%s: in a child %.2f s, in this process %.2f s, decoders' peak so far %.1f MiB\n", argv[i],
                        child / 1000, here / 1000, peak_child_mib());
        }
        return 0;
    }
    const fs::path file = fs::temp_directory_path() / "decode_child_bench.wav";
    if (!vl::fixture::write_wav(file, std::vector<float>(1600, 0.25f), 16000, 1)) return 1;
    std::vector<double> child, here;
    // The first decode starts the process's decoder server.
    const auto server_start = Clock::now();
    timed_ms(file, in_child);
    std::printf("first file, starting the decoder server: %.2f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - server_start).count());
    const double cpu_before = children_cpu_ms();
    const double decoders_before = vl::decoder_usage().cpu_seconds;
    for (int i = 0; i < 41; ++i) {
        child.push_back(timed_ms(file, in_child));
        here.push_back(timed_ms(file, in_process));
    }
    fs::remove(file);
    const double c = median(child), h = median(here);
    std::printf("0.1 s WAV: in a child %.2f ms, in this process %.2f ms: start-up cost %.2f ms per file\n", c, h, c - h);
    // Less disturbed by other work on the machine than the wall-clock times.
    std::printf("processor time of each decoder: %.2f ms (of this process's other children: %.2f ms)\n",
                (vl::decoder_usage().cpu_seconds - decoders_before) * 1000 / 41, (children_cpu_ms() - cpu_before) / 41);
    return 0;
}
