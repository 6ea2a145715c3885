#include "audio-util/decode.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <cmath>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "audio-util/decoder_child.h"
#include "audio-util/resample.h"
#include "common/regular_file.h"
#include "common/text.h"

namespace vl {

namespace {

constexpr int io_buffer_size = 64 * 1024;

// The budgets count the processor time the decoding takes: neither the time the process waits
// for its turn on a busy machine nor the time it waits for the caller to take its samples. The
// process's processor time is a system call away, so it is read at most every few milliseconds.
struct Clock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<Clock>;
    static constexpr bool is_steady = true;
    static time_point now() {
        timespec t{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
    }
};

// Samples a byte of a supported codec can decode to, with room to spare (low-rate MP3 gives
// about 12): what a file's size can justify reserving. Beyond it storage grows as samples come.
constexpr double max_samples_per_byte = 16.0;

// The sample rates audio files use, from narrow-band speech to the highest studio rates. A
// rate beyond them (a FLAC frame may name its own, down to 1 Hz) would turn a few bytes into
// hours of samples once resampled.
constexpr int min_sample_rate = 4000;
constexpr int max_sample_rate = 384000;

std::string av_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

std::string out_of_memory_text() {
    return "decode error: " + av_error_text(AVERROR(ENOMEM));
}

// The first number after `key` in a /proc text of "key: value" lines (the text's first number
// for an empty key), or none.
std::optional<uint64_t> proc_number(const char* file, std::string_view key) {
    int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[8192];
    ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    std::string_view all(text, size_t(n));
    size_t at = key.empty() ? 0 : all.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    at += key.size();
    while (at < all.size() && (all[at] == ' ' || all[at] == ':')) ++at;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(all.data() + at, all.data() + all.size(), value);
    if (ec != std::errc()) return std::nullopt;
    return value;
}

// Whether the process can get `bytes` more: within its address-space limit and within the
// memory the system reports available. Asked before a large buffer grows, so that a file
// asking for more fails with its text instead of exhausting the machine.
bool memory_obtainable(size_t bytes) {
    if (bytes < (64u << 20)) return true;  // small requests never decide
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
        const uint64_t used = proc_number("/proc/self/statm", "").value_or(0) * page;
        if (used >= limit.rlim_cur || bytes > limit.rlim_cur - used) return false;
    }
    if (auto available = proc_number("/proc/meminfo", "MemAvailable"); available && bytes / 1024 > *available)
        return false;
    return true;
}

// Room in `samples` for `more` further samples, grown geometrically but not past `most` (the
// caller's limit) unless `more` needs it; the memory is checked before anything is allocated.
Result<> make_room(std::vector<float>& samples, size_t more, size_t most) {
    const size_t wanted = samples.size() + more;
    if (wanted <= samples.capacity()) return {};
    const size_t grown = std::max(wanted, std::min(std::max<size_t>(samples.capacity() * 2, 4096), most));
    // Growing copies the old samples into the new block: both are held for a moment.
    if (!memory_obtainable((grown + samples.size()) * sizeof(float))) return fail(out_of_memory_text());
    samples.reserve(grown);
    return {};
}

// The containers the decoder accepts, by FFmpeg demuxer name: WAV, the ISO base media family,
// ADTS AAC, MPEG audio, Matroska/WebM, native FLAC and Ogg. FFmpeg lets only these read a file's
// headers: a file of another container is refused once probed, before its headers are parsed.
constexpr const char* supported_containers = "wav,mov,aac,mp3,matroska,flac,ogg";

// The largest block FFmpeg may allocate at once. Opening a file, FFmpeg allocates what its
// headers claim (a metadata chunk, a sample table) before any check of ours; its own ceiling
// (2 GiB) lets a file of a few bytes take gigabytes. The largest block real files need is the
// packet index of an MP4 file (bench/audio/decode_alloc_bench): 14 MiB for two hours of 48 kHz
// AAC, 64 MiB for the 2^31 samples the engines take at most; every other container stays
// within 1 MiB for two hours.
constexpr size_t ffmpeg_max_alloc = 128u << 20;

// The codecs the decoder accepts: PCM, Microsoft and IMA ADPCM, AAC LC, Vorbis, FLAC and MPEG
// audio layers 1 to 3.
bool supported_codec(const AVCodecParameters& par) {
    switch (par.codec_id) {
    case AV_CODEC_ID_PCM_U8: case AV_CODEC_ID_PCM_S8:
    case AV_CODEC_ID_PCM_S16LE: case AV_CODEC_ID_PCM_S16BE: case AV_CODEC_ID_PCM_U16LE: case AV_CODEC_ID_PCM_U16BE:
    case AV_CODEC_ID_PCM_S24LE: case AV_CODEC_ID_PCM_S24BE: case AV_CODEC_ID_PCM_U24LE: case AV_CODEC_ID_PCM_U24BE:
    case AV_CODEC_ID_PCM_S32LE: case AV_CODEC_ID_PCM_S32BE: case AV_CODEC_ID_PCM_U32LE: case AV_CODEC_ID_PCM_U32BE:
    case AV_CODEC_ID_PCM_F32LE: case AV_CODEC_ID_PCM_F32BE: case AV_CODEC_ID_PCM_F64LE: case AV_CODEC_ID_PCM_F64BE:
    case AV_CODEC_ID_PCM_ALAW: case AV_CODEC_ID_PCM_MULAW:
    case AV_CODEC_ID_ADPCM_MS: case AV_CODEC_ID_ADPCM_IMA_WAV: case AV_CODEC_ID_ADPCM_IMA_QT:
    case AV_CODEC_ID_VORBIS: case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_MP1: case AV_CODEC_ID_MP2: case AV_CODEC_ID_MP3:
        return true;
    case AV_CODEC_ID_AAC:
        return par.profile == FF_PROFILE_UNKNOWN || par.profile == FF_PROFILE_AAC_LOW;
    default:
        return false;
    }
}

// Everything one decoding run holds, released in reverse order.
struct DecodeRun {
    int fd = -1;
    int64_t file_size = 0;
    Clock::time_point deadline = Clock::time_point::max();
    std::chrono::steady_clock::time_point next_check;  // when the processor time is read next
    bool out_of_time = false;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    SwrContext* swr = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int stream_index = -1;

    // The conversion the current swr context was made for.
    int swr_format = -1;
    AVChannelLayout swr_layout{};
    int swr_rate = 0;

    std::vector<float> interleaved;  // reused copy buffer
    std::vector<float> mono;

    ~DecodeRun() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        swr_free(&swr);
        av_channel_layout_uninit(&swr_layout);
        avcodec_free_context(&codec);
        if (format) avformat_close_input(&format);
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        if (fd >= 0) ::close(fd);
    }
};

// FFmpeg's interrupt callback, also asked before every read: non-zero once the budget is spent.
int budget_spent(void* opaque) {
    auto& run = *static_cast<DecodeRun*>(opaque);
    if (run.out_of_time) return 1;
    const auto now = std::chrono::steady_clock::now();
    if (now < run.next_check) return 0;
    run.next_check = now + std::chrono::milliseconds(5);
    if (Clock::now() > run.deadline) run.out_of_time = true;
    return run.out_of_time ? 1 : 0;
}

// Reads the opened file for FFmpeg's buffered I/O.
int read_file(void* opaque, uint8_t* buffer, int size) {
    if (budget_spent(opaque)) return AVERROR_EXIT;
    int fd = static_cast<DecodeRun*>(opaque)->fd;
    while (true) {
        ssize_t n = ::read(fd, buffer, size_t(size));
        if (n > 0) return int(n);
        if (n == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

int64_t seek_file(void* opaque, int64_t offset, int whence) {
    int fd = static_cast<DecodeRun*>(opaque)->fd;
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
    }
    off_t at = ::lseek(fd, off_t(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : int64_t(at);
}

// Picks the audio track the container marks as default, else its first audio track.
int default_audio_track(const AVFormatContext& format) {
    int first = -1;
    for (unsigned i = 0; i < format.nb_streams; ++i) {
        const AVStream* s = format.streams[i];
        if (s->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        if (s->disposition & AV_DISPOSITION_DEFAULT) return int(i);
        if (first < 0) first = int(i);
    }
    return first;
}

// Opens a regular file (links followed) for reading; a FIFO, a device or a folder is refused
// without blocking.
Result<> open_regular_file(DecodeRun& run, const std::filesystem::path& path) {
    auto refused = [&](const std::string& why) { return fail("cannot open " + path.string() + ": " + why); };
    auto fd = vl::open_regular_file(path);
    if (!fd) return refused(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return refused(os_error_text(errno));
    run.fd = fd->release();
    run.file_size = int64_t(st.st_size);
    return {};
}

Result<> open_run(DecodeRun& run, const std::filesystem::path& path) {
    init_audio_decoding();
    if (auto opened = open_regular_file(run, path); !opened) return opened;
    run.deadline = Clock::now() + header_time_budget(run.file_size);

    auto* buffer = static_cast<unsigned char*>(av_malloc(io_buffer_size));
    if (!buffer) return fail("unrecognized audio format: " + av_error_text(AVERROR(ENOMEM)));
    run.io = avio_alloc_context(buffer, io_buffer_size, 0, &run, read_file, nullptr, seek_file);
    if (!run.io) {
        av_free(buffer);
        return fail("unrecognized audio format: " + av_error_text(AVERROR(ENOMEM)));
    }
    run.format = avformat_alloc_context();
    if (!run.format) return fail("unrecognized audio format: " + av_error_text(AVERROR(ENOMEM)));
    run.format->pb = run.io;
    run.format->flags |= AVFMT_FLAG_CUSTOM_IO;
    run.format->interrupt_callback = {budget_spent, &run};

    // Only the name's extension reaches the probe, as a hint; the file is read through run.io.
    std::string hint = extension_hint(path);
    std::string url = hint.empty() ? std::string() : "file." + hint;
    AVDictionary* options = nullptr;
    int err = av_dict_set(&options, "format_whitelist", supported_containers, 0);
    if (err >= 0) err = avformat_open_input(&run.format, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    // A container off the list is refused as an invalid argument: for the user, data the decoder
    // cannot read, as any other unrecognized file.
    if (err == AVERROR(EINVAL)) err = AVERROR_INVALIDDATA;
    if (run.out_of_time) return fail("unrecognized audio format: reading the file's headers took too long");
    if (err < 0) return fail("unrecognized audio format: " + av_error_text(err));
    // No avformat_find_stream_info: the decoders take their parameters from the stream itself,
    // and that probe would label the stream with the rate of a later part of the file.

    run.stream_index = default_audio_track(*run.format);
    if (run.stream_index < 0) return fail("the file contains no audio track");
    const AVStream* stream = run.format->streams[run.stream_index];
    const AVCodecParameters* par = stream->codecpar;
    if (!supported_codec(*par)) return fail(std::string("unsupported codec: ") + avcodec_get_name(par->codec_id));
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    if (!decoder) return fail("unsupported codec: " + av_error_text(AVERROR_DECODER_NOT_FOUND));
    run.codec = avcodec_alloc_context3(decoder);
    if (!run.codec) return fail("unsupported codec: " + av_error_text(AVERROR(ENOMEM)));
    err = avcodec_parameters_to_context(run.codec, par);
    if (err >= 0) {
        run.codec->pkt_timebase = stream->time_base;
        err = avcodec_open2(run.codec, decoder, nullptr);
    }
    if (err < 0) return fail("unsupported codec: " + av_error_text(err));

    run.packet = av_packet_alloc();
    run.frame = av_frame_alloc();
    if (!run.packet || !run.frame) return fail(out_of_memory_text());
    run.deadline = Clock::now() + decoding_time_budget(run.file_size);
    return {};
}

// Converts the decoded frame to interleaved float (libswresample, same layout and rate) and
// averages it to mono in run.mono. A frame without channels, or at a rate outside those audio
// files use, is refused.
Result<> frame_to_mono(DecodeRun& run) {
    AVFrame& f = *run.frame;
    if (f.sample_rate < min_sample_rate || f.sample_rate > max_sample_rate)
        return fail("decode error: the audio has a sample rate of " + std::to_string(f.sample_rate) +
                    " Hz, outside the rates audio files use");
    int channels = f.ch_layout.nb_channels;
    if (channels <= 0) return fail("decode error: the audio has no channels");

    AVChannelLayout layout{};
    if (f.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        av_channel_layout_default(&layout, channels);
    } else if (av_channel_layout_copy(&layout, &f.ch_layout) < 0) {
        return fail(out_of_memory_text());
    }
    if (!run.swr || run.swr_format != f.format || run.swr_rate != f.sample_rate ||
        av_channel_layout_compare(&run.swr_layout, &layout) != 0) {
        swr_free(&run.swr);
        int err = swr_alloc_set_opts2(&run.swr, &layout, AV_SAMPLE_FMT_FLT, f.sample_rate, &layout,
                                      AVSampleFormat(f.format), f.sample_rate, 0, nullptr);
        if (err >= 0) err = swr_init(run.swr);
        if (err < 0) {
            av_channel_layout_uninit(&layout);
            swr_free(&run.swr);
            return fail("decode error: " + av_error_text(err));
        }
        run.swr_format = f.format;
        run.swr_rate = f.sample_rate;
        av_channel_layout_uninit(&run.swr_layout);
        run.swr_layout = layout;
    } else {
        av_channel_layout_uninit(&layout);
    }

    size_t needed = size_t(f.nb_samples) * size_t(channels);
    if (run.interleaved.size() < needed) run.interleaved.resize(needed);
    uint8_t* out[] = {reinterpret_cast<uint8_t*>(run.interleaved.data())};
    int frames = swr_convert(run.swr, out, f.nb_samples, const_cast<const uint8_t**>(f.extended_data), f.nb_samples);
    if (frames < 0) return fail("decode error: " + av_error_text(frames));
    std::span<const float> samples(run.interleaved.data(), size_t(frames) * size_t(channels));
    if (channels < 2) {
        run.mono.assign(samples.begin(), samples.end());
    } else {
        // As average_channels, into the reused buffer.
        const size_t count = size_t(frames);
        run.mono.resize(count);
        const float divisor = float(channels);
        for (size_t i = 0; i < count; ++i) {
            const float* frame = samples.data() + i * size_t(channels);
            float sum = 0.0f;
            for (int c = 0; c < channels; ++c) sum += frame[c];
            run.mono[i] = sum / divisor;
        }
    }
    return {};
}

// Receives every frame the decoder has ready and hands its mono samples to the sink.
Result<> drain_decoder(DecodeRun& run, const DecodedBufferSink& sink, size_t& total) {
    while (true) {
        int err = avcodec_receive_frame(run.codec, run.frame);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return {};
        if (err == AVERROR_INVALIDDATA) continue;  // damaged data: dropped
        if (err < 0) return fail("decode error: " + av_error_text(err));
        auto mono = frame_to_mono(run);
        uint32_t rate = uint32_t(run.frame->sample_rate);
        av_frame_unref(run.frame);
        if (!mono) return mono;
        if (run.mono.empty()) continue;
        auto accepted = sink(run.mono, rate);
        if (!accepted) return accepted;
        total += run.mono.size();
    }
}


// The length the container announces for the track in seconds, 0 when it does not say.
double announced_seconds(const DecodeRun& run) {
    const AVStream* stream = run.format->streams[run.stream_index];
    double seconds = 0.0;
    if (stream->duration > 0) {
        seconds = double(stream->duration) * av_q2d(stream->time_base);
    } else if (run.format->duration > 0) {
        seconds = double(run.format->duration) / AV_TIME_BASE;
    }
    // A damaged header may claim anything: beyond 12 hours the figure is not used.
    if (!(seconds > 0.0) || seconds > 12 * 3600.0) return 0.0;
    return seconds;
}

Result<> decode_buffers_unguarded(const std::filesystem::path& path, const DecodedBufferSink& sink,
                                  const AnnouncedSink& expect) {
    DecodeRun run;
    auto opened = open_run(run, path);
    if (!opened) return opened;
    if (expect) expect({announced_seconds(run), double(run.file_size) * max_samples_per_byte});

    size_t total = 0;
    while (true) {
        int err = av_read_frame(run.format, run.packet);
        if (run.out_of_time) return fail("decode error: decoding the file took too long");
        if (err == AVERROR_EOF || (err < 0 && avio_feof(run.format->pb))) break;
        if (err < 0) return fail("read error: " + av_error_text(err));
        if (run.packet->stream_index != run.stream_index) {
            av_packet_unref(run.packet);
            continue;
        }
        err = avcodec_send_packet(run.codec, run.packet);
        av_packet_unref(run.packet);
        if (err == AVERROR_INVALIDDATA) continue;  // a damaged packet is skipped
        if (err < 0 && err != AVERROR(EAGAIN)) return fail("decode error: " + av_error_text(err));
        auto drained = drain_decoder(run, sink, total);
        if (!drained) return drained;
    }
    // Flush what the decoder still holds.
    if (avcodec_send_packet(run.codec, nullptr) >= 0) {
        auto drained = drain_decoder(run, sink, total);
        if (!drained) return drained;
    }
    if (run.out_of_time) return fail("decode error: decoding the file took too long");
    if (total == 0) return fail("no audio could be decoded from the file");
    return {};
}

// An hour of samples is hundreds of megabytes written once: on huge pages where the system
// allows them, filling it costs a few hundred page faults instead of tens of thousands.
void advise_huge_pages(void* data, size_t bytes) {
    constexpr uintptr_t huge = 2 * 1024 * 1024;
    if (bytes < 16 * huge) return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(huge - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Storage that runs out in the parent ends the decoding with its error text, not the caller.
Result<> decode_buffers(const std::filesystem::path& path, const DecodedBufferSink& sink, const AnnouncedSink& expect) {
    try {
        return decode_in_child(path, sink, expect);
    } catch (const std::bad_alloc&) {
        return fail(out_of_memory_text());
    }
}

// Room for the samples the header announces at `rate`, bounded by what the file's size and the
// limit allow. The reservation is a hint: when it cannot be made, storage grows as samples come.
// `scale` converts the file's own samples to those stored.
void reserve_announced(std::vector<float>& samples, const Announced& announced, double rate, double scale,
                       size_t limit) {
    double wanted = std::min({announced.seconds * rate * 1.02, announced.max_samples * scale, double(limit) + 1.0});
    if (!(wanted > 0.0) || !memory_obtainable(size_t(wanted) * sizeof(float))) return;
    try {
        samples.reserve(size_t(wanted));
    } catch (const std::exception&) {
        return;
    }
    advise_huge_pages(samples.data(), samples.capacity() * sizeof(float));
}

}  // namespace

Result<> decode_in_process(const std::filesystem::path& path, const DecodedBufferSink& sink,
                           const AnnouncedSink& expect) {
    try {
        return decode_buffers_unguarded(path, sink, expect);
    } catch (const std::bad_alloc&) {
        return fail(out_of_memory_text());
    }
}

void init_audio_decoding() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_callback([](void*, int, const char*, va_list) {});
        av_max_alloc(ffmpeg_max_alloc);
        // The first look-up of a codec initialises every codec's tables (some query their
        // libraries): done once here, not by each decoder the decoder server forks.
        void* codecs = nullptr;
        (void)av_codec_iterate(&codecs);
    });
}

std::string extension_hint(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    if (name == "..") return {};
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    std::string ext = name.substr(dot + 1);
    if (!is_valid_utf8(ext)) return {};
    return ext;
}

Result<> decode_audio_stream(const std::filesystem::path& path, const DecodedBufferSink& sink) {
    return decode_buffers(path, sink, nullptr);
}

Result<DecodedAudio> decode_audio_file(const std::filesystem::path& path, const SampleLimit& limit) {
    // Runs of consecutive buffers with the same rate.
    struct Run {
        uint32_t rate;
        size_t begin;
        size_t end;
    };
    std::vector<Run> runs;
    std::vector<float> samples;
    Announced announced;
    auto expect = [&](const Announced& a) { announced = a; };
    auto collect = [&](std::span<const float> mono, uint32_t rate) -> Result<> {
        if (samples.size() + mono.size() > limit.max_samples) return fail(std::string(limit.too_long_text));
        // Room for what the container announces, made at the first buffer when the rate is
        // known, so that a long file is not copied over and over while it grows.
        if (runs.empty()) reserve_announced(samples, announced, rate, 1.0, limit.max_samples);
        if (auto room = make_room(samples, mono.size(), limit.max_samples); !room) return room;
        if (runs.empty() || runs.back().rate != rate) runs.push_back({rate, samples.size(), samples.size()});
        samples.insert(samples.end(), mono.begin(), mono.end());
        runs.back().end = samples.size();
        return {};
    };
    auto collected = decode_buffers(path, collect, expect);
    if (!collected) return fail(collected.error());

    DecodedAudio audio;
    audio.sample_rate = runs.back().rate;
    if (runs.size() == 1) {
        audio.samples = std::move(samples);
        return audio;
    }
    // The rate changed inside the file: every run is resampled from its own rate to the last.
    // What that gives is known from the runs' lengths, and is held to the limit and to the
    // memory the process can get before anything is resampled.
    double expected = 0.0;
    size_t room = 0;
    for (const Run& r : runs) {
        const double step = make_resampler(r.rate, audio.sample_rate).step;
        expected += std::floor(double(r.end - r.begin) / step);
        room += size_t(double(r.end - r.begin) / step) + 2;
    }
    if (expected > double(limit.max_samples)) return fail(std::string(limit.too_long_text));
    if (!memory_obtainable(room * sizeof(float))) return fail(out_of_memory_text());
    try {
        audio.samples.reserve(room);
        for (const Run& r : runs) {
            std::span<const float> part(samples.data() + r.begin, r.end - r.begin);
            if (r.rate == audio.sample_rate) {
                audio.samples.insert(audio.samples.end(), part.begin(), part.end());
            } else {
                LinearResampler resampler = make_resampler(r.rate, audio.sample_rate);
                resample_linear(resampler, part, audio.samples);
            }
        }
    } catch (const std::bad_alloc&) {
        return fail(out_of_memory_text());
    }
    if (audio.samples.size() > limit.max_samples) return fail(std::string(limit.too_long_text));
    return audio;
}

Result<std::vector<float>> decode_audio_16k(const std::filesystem::path& path, const SampleLimit& limit) {
    constexpr uint32_t out_rate = 16000;
    std::vector<float> out;
    Announced announced;
    std::optional<ClipResampler> resampler;
    uint32_t run_rate = 0;
    auto expect = [&](const Announced& a) { announced = a; };
    auto collect = [&](std::span<const float> mono, uint32_t rate) -> Result<> {
        if (run_rate == 0) reserve_announced(out, announced, out_rate, double(out_rate) / rate, limit.max_samples);
        // What this buffer adds at 16 kHz is known before it is resampled: the limit and the
        // memory are checked before the output grows.
        const size_t adds = size_t(double(mono.size()) * out_rate / rate);
        if (out.size() + adds > limit.max_samples) return fail(std::string(limit.too_long_text));
        if (auto room = make_room(out, adds + 8, limit.max_samples); !room) return room;
        if (rate != run_rate) {
            // Each run of one rate is its own clip, resampled from its own rate.
            if (resampler) resampler->finish(out);
            resampler.reset();
            if (rate != out_rate) resampler.emplace(rate, out_rate);
            run_rate = rate;
        }
        if (resampler) resampler->push(mono, out);
        else out.insert(out.end(), mono.begin(), mono.end());
        if (out.size() > limit.max_samples) return fail(std::string(limit.too_long_text));
        return {};
    };
    auto collected = decode_buffers(path, collect, expect);
    if (!collected) return fail(collected.error());
    try {
        if (resampler) resampler->finish(out);
    } catch (const std::bad_alloc&) {
        return fail(out_of_memory_text());
    }
    if (out.size() > limit.max_samples) return fail(std::string(limit.too_long_text));
    return out;
}

}  // namespace vl
