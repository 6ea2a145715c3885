/*
 * Turns timing lines and audio samples into bytes and writes them through file descriptors. No
 * state is kept between calls: a timing line looks up the dump folder and opens its log anew. The
 * WAV writer does not consult that folder; its caller chooses the path.
 */
#include "speak/dump.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "common/paths.h"
#include "common/process.h"
#include "core/events.h"

namespace vl {

namespace fs = std::filesystem;

namespace {

// Low byte first, as WAV requires, whatever the machine's own byte order: 0x1234 is stored as 34
// 12.
void put_u16(std::string& out, uint16_t v) {
    out += char(v & 0xff);
    out += char(v >> 8);
}

void put_u32(std::string& out, uint32_t v) {
    put_u16(out, uint16_t(v & 0xffff));
    put_u16(out, uint16_t(v >> 16));
}

int16_t dump_sample(float x) {
    // The clamp would let NaN through, and converting NaN to an integer is undefined.
    if (std::isnan(x)) return 0;
    // Scaling by 32767 keeps both ends symmetric: 1.0 gives 32767, -1.0 gives -32767, and 0.5
    // gives 16383 after truncation.
    const float scaled = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
    return int16_t(std::clamp(scaled, -32768.0f, 32767.0f));  // truncates toward zero
}

}  // namespace

std::optional<fs::path> speak_dump_dir() {
    if (!std::getenv("STT_SPEAK_DUMP")) return std::nullopt;
    auto local = local_data_dir();
    if (!local) return std::nullopt;
    fs::path dir = *local / "speak";
    std::error_code ec;
    fs::create_directories(dir, ec);
    // A folder that already exists is not an error here.
    if (ec) return std::nullopt;
    return dir;
}

void log_speak_timing(std::string_view line) {
    std::string text(line);
    text += '\n';
    (void)write_all(STDERR_FILENO, text);
    auto dir = speak_dump_dir();
    if (!dir) return;
    int fd = ::open((*dir / "timings.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    UniqueFd file(fd);
    (void)write_all(file.get(), text);
}

Result<> write_wav_dump(const fs::path& path, std::span<const float> samples, uint32_t rate) {
    const uint32_t data_bytes = uint32_t(samples.size()) * 2;
    std::string image;
    image.reserve(44 + 2 * samples.size());
    image += "RIFF";
    // The RIFF size leaves out its own 8-byte start: 44 - 8 = 36 header bytes plus the data, so
    // 100 samples give 236.
    put_u32(image, 36 + data_bytes);
    image += "WAVEfmt ";
    put_u32(image, 16);
    put_u16(image, 1);  // integer PCM
    put_u16(image, 1);  // mono
    put_u32(image, rate);
    // Bytes per second, at 2 bytes a sample: a rate of 22050 gives 44100.
    put_u32(image, 2 * rate);
    put_u16(image, 2);
    put_u16(image, 16);
    image += "data";
    put_u32(image, data_bytes);
    for (float x : samples) put_u16(image, uint16_t(dump_sample(x)));

    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail("writing " + path.string() + ": " + os_error_text(errno));
    UniqueFd file(fd);
    if (auto written = write_all(file.get(), image); !written)
        return fail("writing " + path.string() + ": " + written.error());
    return {};
}

std::string timing_value(std::optional<uint64_t> value) { return value ? std::to_string(*value) : "?"; }

void speak_notice(EventTarget& events, std::string_view message) { emit_stt_notice(events, message); }

}  // namespace vl
