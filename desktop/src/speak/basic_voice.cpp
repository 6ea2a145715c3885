#include "speak/basic_voice.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "common/process.h"
#include "common/regular_file.h"
#include "speak/voices.h"

namespace vl {

namespace {

constexpr std::string_view no_audio = "espeak-ng returned no audio";

// The most output read for one sentence: over six minutes of espeak-ng's 22050 Hz mono audio,
// far more than the longest sentence the speak worker passes on.
constexpr size_t espeak_output_limit = 16 << 20;

uint16_t read_u16(std::string_view bytes, size_t at) {
    return uint16_t(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8);
}

uint32_t read_u32(std::string_view bytes, size_t at) {
    return uint32_t(read_u16(bytes, at)) | uint32_t(read_u16(bytes, at + 2)) << 16;
}

// A failure while waiting for the child or reading its output.
std::string espeak_error_context(const std::string& error) { return "espeak-ng output: " + error; }

}  // namespace

Result<SynthesizedAudio> parse_wav(std::string_view bytes) {
    if (bytes.size() < 44 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")
        return fail(std::string(no_audio));
    const size_t channels = std::max<uint16_t>(read_u16(bytes, 22), 1);
    SynthesizedAudio audio;
    audio.rate = read_u32(bytes, 24);
    // A rate of 0 would give the resampler a step that never advances.
    if (audio.rate == 0) return fail(std::string(no_audio));

    const size_t tag = bytes.find("data", 12);
    if (tag == std::string_view::npos) return fail("WAV without a data chunk");
    // A tag within the last 7 bytes has no room for its size field: no samples.
    const size_t start = std::min(tag + 8, bytes.size());
    const size_t frame = 2 * channels;
    const size_t frames = (bytes.size() - start) / frame;
    audio.samples.resize(frames);
    for (size_t i = 0; i < frames; ++i)
        audio.samples[i] = float(int16_t(read_u16(bytes, start + i * frame))) * (1.0f / 32768.0f);
    return audio;
}

Result<SynthesizedAudio> synthesize_basic(const std::filesystem::path& pack_dir, std::string_view lang,
                                          std::string_view style, std::string_view text) {
    auto voice = basic_voice_name(lang);
    if (!voice) return fail(fmt::format("the basic voice does not cover the language code {}", lang));
    std::string voice_arg(*voice);
    if (style == "f") voice_arg += "+f3";

    SpawnOptions options;
    options.stdin_mode = StdioMode::pipe;
    options.stdout_mode = StdioMode::pipe;
    options.stderr_mode = StdioMode::null;
    auto child = ChildProcess::spawn(pack_dir / espeak_program,
                                     {"--path=" + pack_dir.string(), "-v", voice_arg, "-s", "165", "--stdin", "--stdout"},
                                     options);
    if (!child) return fail("starting espeak-ng: " + child.error());
    if (!child->stdin_fd()) return fail("espeak-ng stdin");

    // One line of input: espeak-ng would otherwise pause at every line break.
    std::string input(text);
    std::replace_if(input.begin(), input.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    input += '\n';
    // On failure the child is killed and waited for when it goes out of scope.
    if (auto written = write_all(child->stdin_fd().get(), input); !written) return fail(written.error());
    child->stdin_fd().reset();

    // A sentence's audio has a known upper size: a program that writes on and on is cut off (and
    // killed with the child) instead of filling memory.
    auto output = read_at_most(child->stdout_fd().get(), espeak_output_limit);
    if (!output && output.error() == input_too_long)
        return fail(espeak_error_context(fmt::format("more than {} bytes of audio for one sentence", espeak_output_limit)));
    if (!output) return fail(espeak_error_context(output.error()));
    auto code = child->wait();
    if (!code) return fail(espeak_error_context(code.error()));
    if (int signal = child->term_signal()) {
        log_signal_end("speak", "espeak-ng", *child);
        return fail(fmt::format("espeak-ng exited with signal: {}", signal));
    }
    if (*code != 0) return fail(fmt::format("espeak-ng exited with exit code: {}", *code));
    return parse_wav(*output);
}

}  // namespace vl
