// The basic voice per sentence: synthesize_basic (espeak-ng started from a pack, text through its
// standard input, the WAV read from its standard output and decoded) beside the espeak-ng program
// itself writing the same sentence with the same voice and speed to a WAV file. Both start the
// same program copy from the same pack folder; the rounds alternate so that both see the same
// machine state.
//   basic_voice_bench [rounds, default 20]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/process.h"
#include "speak/basic_voice.h"
#include "tests/fixtures/speak/voice_packs.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* sentence = "The meeting will continue after a short break of about ten minutes.";

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    vl::ignore_sigpipe();
    char pattern[] = "/tmp/vl-basic-voice-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const fs::path scratch = pattern;
    const fs::path pack = vl::fixture::make_basic_pack(scratch / "basic");
    const fs::path wav = scratch / "out.wav";

    vl::SpawnOptions quiet;
    quiet.stdout_mode = vl::StdioMode::null;
    quiet.stderr_mode = vl::StdioMode::null;
    const std::vector<std::string> program_args = {"--path=" + pack.string(), "-v", "en-us", "-s", "165",
                                                   "-w", wav.string(), sentence};

    std::vector<double> ours, program;
    size_t samples = 0;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        auto audio = vl::synthesize_basic(pack, "en", "m", sentence);
        ours.push_back(ms_since(start));
        if (!audio) {
            std::fprintf(stderr, "synthesize_basic: %s\n", audio.error().c_str());
            return 1;
        }
        samples = audio->samples.size();

        start = Clock::now();
        auto child = vl::ChildProcess::spawn(pack / "espeak-ng", program_args, quiet);
        if (!child || child->wait().value_or(-1) != 0) return 1;
        program.push_back(ms_since(start));
    }
    const auto file_samples = (fs::file_size(wav) - 44) / 2;
    fs::remove_all(scratch);

    std::printf("sentence of %zu samples (program's file: %ju samples), %d rounds, medians:\n", samples,
                uintmax_t(file_samples), rounds);
    std::printf("  synthesize_basic            %8.1f ms\n", median(ours));
    std::printf("  espeak-ng -w file.wav       %8.1f ms\n", median(program));
    std::printf("  ratio (ours / program)      %8.2f\n", median(ours) / median(program));
    return 0;
}
