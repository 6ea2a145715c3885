// Compares the real-time factor of our Whisper path (whisper_transcribe, word mode off) with
// whisper.cpp's own command-line example on the same model and audio, greedy decoding, the
// same thread count and flash attention off on both sides (the example turns it on by default). Only decoding is timed: our path per call, the example by its own
// "total time" minus "load time".
//
//   whisper_bench [--model FILE] [--audio SPEECH.f32 SPEECH.wav] [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/process.h"
#include "stt/whisper_engine.h"

namespace {

// Sorts its own copy, so the caller's run order is kept. An even count gives the upper of the two
// middle values: for 1, 2, 3, 4 the index is 2 and the result 3. The list must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs the example once; its decoding time in seconds from its timing lines.
vl::Result<double> run_reference(const std::string& model, const std::string& wav, int threads) {
    vl::SpawnOptions options;
    options.stdout_mode = vl::StdioMode::null;
    // The timing lines are searched for in the text from stderr, so only that stream is piped; the
    // transcript on stdout is dropped.
    options.stderr_mode = vl::StdioMode::pipe;
    // A beam size and a best-of count of 1 make the example decode greedily.
    auto child = vl::ChildProcess::spawn(WHISPER_CLI,
                                         {"-m", model, "-f", wav, "-t", std::to_string(threads), "-bs", "1", "-bo",
                                          "1", "-l", "auto", "-nfa"},
                                         options);
    if (!child) return vl::fail(child.error());
    // The pipe is drained before the wait: a child that filled it while nobody read would block
    // and never exit.
    auto log = vl::read_to_end(child->stderr_fd().get());
    auto status = child->wait();
    if (!log || !status || *status != 0) return vl::fail("the example failed:\n" + (log ? *log : std::string()));
    std::smatch load, total;
    static const std::regex load_re(R"(load time =\s*([0-9.]+) ms)"), total_re(R"(total time =\s*([0-9.]+) ms)");
    if (!std::regex_search(*log, load, load_re) || !std::regex_search(*log, total, total_re))
        return vl::fail("the example printed no timings");
    // The example prints milliseconds: a total of 1500 and a load of 300 give 1.2 s.
    return (std::stod(total[1]) - std::stod(load[1])) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string fixtures = FIXTURES_DIR;
    std::string model = fixtures + "/models/whisper-forced.bin";
    std::string raw = fixtures + "/audio/speech_16k.f32";
    std::string wav = fixtures + "/audio/speech_16k_f32.wav";
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // An option without its full number of values fails these bounds checks and ends in the
        // usage text, as an unknown one does.
        if (arg == "--model" && i + 1 < argc) model = argv[++i];
        else if (arg == "--audio" && i + 2 < argc) raw = argv[++i], wav = argv[++i];
        else if (arg == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: %s [--model FILE] [--audio SPEECH.f32 SPEECH.wav] [--runs N]\n", argv[0]);
            return 2;
        }
    }

    std::ifstream in(raw, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Whole 4-byte floats only: a file of 10 bytes gives 2 samples and its last 2 bytes are
    // ignored.
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    if (samples.empty()) {
        std::fprintf(stderr, "no audio in %s\n", raw.c_str());
        return 1;
    }
    // Both real-time factors are divided by this length, taken from the raw file at 16 kHz, so the
    // WAV given to the example must hold the same audio.
    const double seconds = samples.size() / 16000.0;

    // Loaded once, ahead of the timed loop, so loading stays out of our figures just as the
    // example's load time is subtracted from its own.
    auto context = vl::load_whisper_context(model);
    if (!context) {
        std::fprintf(stderr, "%s\n", context.error().c_str());
        return 1;
    }
    vl::WhisperEngine engine{std::nullopt, *context, true};
    const int threads = vl::whisper_detail::thread_count(std::thread::hardware_concurrency(), false);

    std::vector<double> ours, reference;
    // The two sides take turns within each run, so a slow spell of the machine tends to touch
    // both.
    for (int run = 0; run < runs; ++run) {
        auto start = std::chrono::steady_clock::now();
        auto result = vl::whisper_transcribe(engine, samples.data(), samples.size(), std::nullopt, false);
        ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!result) {
            std::fprintf(stderr, "our path failed: %s\n", result.error().c_str());
            return 1;
        }
        auto theirs = run_reference(model, wav, threads);
        if (!theirs) {
            std::fprintf(stderr, "%s\n", theirs.error().c_str());
            return 1;
        }
        reference.push_back(*theirs);
    }
    // Processing time over audio length: 2 s spent on 10 s of audio is 0.2. Lower is faster, so a
    // printed ratio above 1 means our path is the slower one.
    double our_rtf = median(ours) / seconds, reference_rtf = median(reference) / seconds;
    std::printf("%s", fmt::format("audio {:.2f} s, {} threads, median of {} runs\n"
                                  "our path:            RTF {:.4f}\n"
                                  "whisper.cpp example: RTF {:.4f}\n"
                                  "ratio (ours / example): {:.3f}\n",
                                  seconds, threads, runs, our_rtf, reference_rtf, our_rtf / reference_rtf)
                          .c_str());
    return 0;
}
