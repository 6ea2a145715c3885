// Each audio file is decoded in a child process of its own, the velloran-decoder program built
// beside the application and velloran-mcp. The child holds its memory, processor time and core
// files to fixed limits before it opens the file, and sends the mono samples back over a pipe,
// buffer by buffer; its parent enforces a wall-clock limit. A file that makes FFmpeg take
// gigabytes, loop or crash ends that child only, with an error text for the file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "audio-util/decode.h"
#include "common/result.h"

namespace vl {

// What a file's header announces, for reserving room: its seconds, 0 when it does not say, and
// the samples the file's size can justify at most.
struct Announced {
    double seconds = 0.0;
    double max_samples = 0.0;
};
using AnnouncedSink = std::function<void(const Announced&)>;

// Processor time allowed for reading a file's headers and for decoding it, proportional to its
// size. A header that makes the demuxer scan a long run of zeros (a short data chunk followed by
// a large or sparse tail) would otherwise hold the caller for minutes. Headers are small, so
// their budget is tight; decoding gets many times what a slow machine needs (a small
// compressed file can hold hours of audio). The decoder's parent allows four times each budget
// in wall-clock time, for a busy machine.
inline std::chrono::steady_clock::duration header_time_budget(int64_t file_size) {
    return std::chrono::seconds(3) + std::chrono::milliseconds(file_size / (128 * 1024 * 1024 / 1000));
}
inline std::chrono::steady_clock::duration decoding_time_budget(int64_t file_size) {
    return std::chrono::seconds(60) + std::chrono::milliseconds(file_size / (64 * 1024 / 1000));
}

// The data (heap) limit of the decoder process. Two hours of 48 kHz stereo audio peak at 32 to
// 47 MiB resident, about 30 of it the libraries (MP3 33, MP4/AAC 47, FLAC 32, WAV 32;
// bench/audio/decode_child_bench); MP4's packet index is the only part that grows with the
// length, to 64 MiB for the longest file the engines take (2^31 samples). Crafted files that
// make FFmpeg hold gigabytes stop under 220 MiB resident.
inline constexpr size_t decoder_memory_limit = 192u << 20;

// The texts of a file that needs more memory than its decoder may take, while its headers are
// read and while it is decoded.
inline constexpr std::string_view header_memory_text = "unrecognized audio format: the file asks for more memory than audio needs";
inline constexpr std::string_view decoding_memory_text = "decode error: the file asks for more memory than audio needs";

// Decodes in this process, with FFmpeg: the decoder program's own work. Rules and texts as
// decode_audio_stream's; `expect` hears the announcement once the headers are read.
Result<> decode_in_process(const std::filesystem::path& path, const DecodedBufferSink& sink,
                           const AnnouncedSink& expect);

// Decodes in a child process, with the same buffers (joined into larger ones), announcement
// and texts, and these for a child that fails: the memory texts above, the texts of a budget
// spent, "decode error: the decoder ended by signal N (Description)" (also logged), and
// "decode error: cannot start the decoder: {}". The child is forked by the process's decoder
// server, `{program} --serve` started by the first decode (and again after it died), where the
// program is $VELLORAN_DECODER, else velloran-decoder beside the running program.
Result<> decode_in_child(const std::filesystem::path& path, const DecodedBufferSink& sink,
                         const AnnouncedSink& expect);

// The decoders' processor time and highest peak memory so far (their server's children are not
// this process's, so the system's figures for its children leave them out).
struct DecoderUsage {
    double cpu_seconds = 0.0;
    double peak_mib = 0.0;
};
DecoderUsage decoder_usage();

// The decoder program: `{processor seconds for the headers} {in all} {path}`. It closes every inherited descriptor but its
// standard streams, sets its limits, then decodes the file onto standard output in frames.
int run_decoder_program(std::span<const std::string> args);
using DecoderProgram = int (*)(std::span<const std::string> args);

// The decoder server, `--serve`: takes requests on descriptor 3 until it closes, and runs
// `decode` (run_decoder_program or a test build's wrapper) with each file's arguments in a
// process of its own, its samples pipe as standard output.
int run_decoder_server(DecoderProgram decode);

}  // namespace vl
