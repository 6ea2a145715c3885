#include "hq_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include <fmt/format.h>

#include "process.h"

namespace vl {

namespace {

constexpr uint64_t kSeedMix = 0x9E3779B97F4A7C15ull;

// The whole file; the system's error text when it cannot be read. Only regular files are read:
// a folder, a pipe or a device fails without blocking.
Result<std::string> read_pack_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(os_error_text(errno));
    struct stat st {};
    Result<std::string> text;
    if (::fstat(fd, &st) != 0) text = fail(os_error_text(errno));
    else if (S_ISDIR(st.st_mode)) text = fail(os_error_text(EISDIR));
    else if (!S_ISREG(st.st_mode)) text = fail("not a regular file");
    else text = read_to_end(fd);
    ::close(fd);
    return text;
}

// a × b, or nothing when the product does not fit 64 bits.
std::optional<uint64_t> checked_product(uint64_t a, uint64_t b) {
    uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
    return product;
}

uint64_t xorshift(uint64_t s) {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s;
}

double unit_draw(uint64_t s) { return double((s * 0x2545F4914F6CDD1Dull) >> 11) * 0x1p-53; }

}  // namespace

unsigned voice_thread_count(unsigned processors) { return processors == 0 ? 4 : std::min(processors, 4u); }

Result<onnx::Session> load_voice_session(unsigned intra_op_threads, const std::filesystem::path& pack_dir,
                                         std::string_view file_name) {
    if (auto env = onnx::ensure_environment(); !env) return fail(env.error());
    const auto path = pack_dir / file_name;
    onnx::SessionOptions options{.intra_op_threads = int(intra_op_threads), .inter_op_threads = 1};
    auto session = onnx::Session::open(path, options);
    if (!session) return fail(fmt::format("loading {}: {}", path.string(), session.error()));
    return std::move(*session);
}

uint64_t unix_time_ms(std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    if (since.count() < 0) return 0;
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::vector<float> ones_mask(size_t count) { return std::vector<float>(count, 1.0f); }

Result<HqEngine> load_hq_engine(const std::filesystem::path& pack_dir, unsigned intra_op_threads) {
    HqEngine engine;
    engine.pack_dir = pack_dir;

    auto cfg_text = read_pack_file(pack_dir / "tts.json");
    if (!cfg_text) return fail(cfg_text.error());
    auto cfg = parse_hq_config(*cfg_text);
    if (!cfg) return fail("parsing tts.json: " + cfg.error());
    // Synthesis divides by the samples per latent frame: neither factor may be 0, and a product
    // that wraps around 64 bits could be 0 too.
    if (cfg->ae.base_chunk_size == 0 || cfg->ttl.chunk_compress_factor == 0)
        return fail("parsing tts.json: base_chunk_size and chunk_compress_factor must be at least 1");
    auto chunk_samples = checked_product(cfg->ae.base_chunk_size, cfg->ttl.chunk_compress_factor);
    auto latent_channels = checked_product(cfg->ttl.latent_dim, cfg->ttl.chunk_compress_factor);
    if (!chunk_samples || !latent_channels) return fail("parsing tts.json: the latent sizes do not fit 64 bits");

    auto indexer_text = read_pack_file(pack_dir / "unicode_indexer.json");
    if (!indexer_text) return fail(indexer_text.error());
    auto indexer = parse_unicode_indexer(*indexer_text);
    if (!indexer) return fail("parsing unicode_indexer.json: " + indexer.error());
    engine.indexer = std::move(*indexer);

    // Sessions already opened are released with `engine` when a later one fails.
    for (auto [session, file] : {std::pair{&engine.duration_predictor, "duration_predictor.int8.onnx"},
                                 std::pair{&engine.text_encoder, "text_encoder.int8.onnx"},
                                 std::pair{&engine.vector_estimator, "vector_estimator.int8.onnx"},
                                 std::pair{&engine.vocoder, "vocoder.int8.onnx"}}) {
        auto opened = load_voice_session(intra_op_threads, pack_dir, file);
        if (!opened) return fail(opened.error());
        *session = std::move(*opened);
    }

    engine.sample_rate = cfg->ae.sample_rate;
    engine.chunk_samples = *chunk_samples;
    engine.latent_channels = *latent_channels;
    engine.noise_state = unix_time_ms() ^ kSeedMix;
    return engine;
}

Result<> read_voice_style(HqEngine& engine, std::string_view name) {
    if (engine.styles.contains(name)) return {};
    const auto path = engine.pack_dir / fmt::format("voice_{}.json", name);
    auto text = read_pack_file(path);
    if (!text) return fail(fmt::format("reading {}: {}", path.string(), text.error()));
    auto file = parse_style_file(*text);
    if (!file) return fail(fmt::format("parsing {}: {}", path.string(), file.error()));
    auto text_style = check_style_tensor(file->style_ttl);
    if (!text_style) return fail(text_style.error());
    auto duration_style = check_style_tensor(file->style_dp);
    if (!duration_style) return fail(duration_style.error());
    engine.styles.emplace(std::string(name), VoiceStyle{std::move(*text_style), std::move(*duration_style)});
    return {};
}

std::vector<float> gaussian_noise(uint64_t& state, size_t count) {
    std::vector<float> values(count);
    uint64_t s = state;
    for (float& value : values) {
        s = xorshift(s);
        const double u1 = unit_draw(s);
        s = xorshift(s);
        const double u2 = unit_draw(s);
        value = float(std::sqrt(-2.0 * std::log(std::max(u1, 1e-12))) * std::cos(2.0 * std::numbers::pi * u2));
    }
    state = s;
    return values;
}

}  // namespace vl
