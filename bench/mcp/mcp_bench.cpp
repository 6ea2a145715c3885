// transcribe_audio through the real velloran-mcp process with the stand-in engine: the first call
// (search, load, decode, transcribe) against a later call on the same file, and the process's
// peak memory, for WAV files of growing length made of the espeak-ng speech fixture.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/json_strict.h"
#include "common/process.h"

namespace fs = std::filesystem;

namespace {

const fs::path build_dir = VELLORAN_BINARY_DIR;

// Reads raw 32-bit floats until a read comes up short, so a missing file yields an empty vector;
// main must rule that out before write_wav.
std::vector<float> speech() {
    std::ifstream in(build_dir / "fixtures/audio/speech_16k.f32", std::ios::binary);
    std::vector<float> samples;
    float s;
    while (in.read(reinterpret_cast<char*>(&s), sizeof s)) samples.push_back(s);
    return samples;
}

// 16-bit mono 16 kHz WAV of `seconds` of the speech, repeated.
void write_wav(const fs::path& path, const std::vector<float>& speech, double seconds) {
    // At 0.5 minutes this is 30 s, or 480000 frames: 960000 data bytes, and 960036 in the RIFF
    // size, which leaves out its own 8-byte header.
    uint32_t frames = static_cast<uint32_t>(seconds * 16000);
    std::ofstream out(path, std::ios::binary);
    // Values go out in the machine's byte order, which matches WAV only on a little-endian host.
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    u32(36 + frames * 2);
    out << "WAVEfmt ";
    // PCM, one channel; 32000 is the bytes per second (16000 frames of 2 bytes).
    u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
    out << "data";
    u32(frames * 2);
    for (uint32_t i = 0; i < frames; ++i) {
        // The modulo repeats the clip to fill the length and needs at least one sample.
        float v = speech[i % speech.size()];
        // Without the clamp, a sample beyond full scale would not fit in 16 bits.
        u16(static_cast<uint16_t>(static_cast<int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767)));
    }
}

// Reads the kernel's high-water mark of resident memory, so one reading late in the process's life
// is enough; -1 if the entry or its line is absent.
long peak_kib(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    return -1;
}

// Sends one request line and blocks until the reply's newline or end of output. Reading single
// bytes leaves anything after the newline for the next call. A failed call is reported on stderr,
// but its time is still returned.
double call(vl::ChildProcess& child, const fs::path& wav, int id) {
    std::string request = vl::json::write({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                                            {"params", {{"name", "transcribe_audio"}, {"arguments", {{"path", wav}}}}}});
    auto start = std::chrono::steady_clock::now();
    (void)vl::write_all(child.stdin_fd().get(), request + "\n");
    std::string line;
    char c;
    while (::read(child.stdout_fd().get(), &c, 1) == 1 && c != '\n') line += c;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (line.find("\"isError\":false") == std::string::npos) fmt::print(stderr, "call failed: {}\n", line);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<double> minutes = {0.5, 2, 10, 30};
    if (argc > 1) {
        minutes.clear();
        for (int i = 1; i < argc; ++i) minutes.push_back(std::atof(argv[i]));
    }
    auto samples = speech();
    if (samples.empty()) return fmt::print(stderr, "speech fixture missing; build fixtures_audio\n"), 1;
    fs::path dir = fs::temp_directory_path() / fmt::format("velloran-mcp-bench-{}", getpid());
    fs::create_directories(dir);
    fmt::print("{:>8} {:>12} {:>12} {:>14}\n", "minutes", "first s", "later s", "peak MiB");
    for (double m : minutes) {
        fs::path wav = dir / fmt::format("speech-{}.wav", m);
        write_wav(wav, samples, m * 60);
        vl::SpawnOptions options;
        options.stdin_mode = vl::StdioMode::pipe;
        options.stdout_mode = vl::StdioMode::pipe;
        options.stderr_mode = vl::StdioMode::null;
        options.environment = std::vector<std::string>{
            "HOME=" + dir.string(), "STT_DLL=" + (build_dir / "engine/libparakeet.so").string(),
            "STT_MODEL=" + (build_dir / "fixtures/engine/standard.gguf").string()};
        // A new process for each length keeps the first call cold and stops an earlier, longer
        // file from raising this peak.
        auto child = vl::ChildProcess::spawn(VELLORAN_MCP, {}, options);
        if (!child) return fmt::print(stderr, "{}\n", child.error()), 1;
        double first = call(*child, wav, 1);
        double later = call(*child, wav, 2);
        // Must come before the wait, since a reaped process has no /proc entry.
        long peak = peak_kib(child->pid());
        // Gives the child end of input; one still reading its pipe would otherwise hold up the
        // wait.
        child->stdin_fd().reset();
        (void)child->wait();
        fmt::print("{:>8} {:>12.3f} {:>12.3f} {:>14.1f}\n", m, first, later, peak / 1024.0);
        fs::remove(wav);
    }
    fs::remove_all(dir);
}
