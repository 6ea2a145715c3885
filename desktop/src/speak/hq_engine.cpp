#include "speak/hq_engine.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

#include <fmt/format.h>

#include "common/regular_file.h"

namespace vl {

namespace {

constexpr uint64_t kSeedMix = 0x9E3779B97F4A7C15ull;

// The most a pack's JSON files may hold: many times what the real files do (8 KB, 278 KB and
// 292 KB). Their reader holds several times the text in memory while it checks it.
constexpr size_t config_file_limit = 1 << 20;
constexpr size_t indexer_file_limit = 4 << 20;
constexpr size_t style_file_limit = 4 << 20;

// Rates a vocoder may produce, and the most values the latent of one chunk may hold (the real
// voice needs about 120 000 for a chunk of the longest duration).
constexpr uint32_t lowest_sample_rate = 8000;
constexpr uint32_t highest_sample_rate = 192000;
constexpr uint64_t latent_value_limit = uint64_t(1) << 24;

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

uint64_t hq_sample_count(uint32_t sample_rate, float seconds) {
    const float samples = float(sample_rate) * (seconds / hq_speed);
    if (!(samples > 0.0f)) return 0;
    if (samples >= 0x1p64f) return std::numeric_limits<uint64_t>::max();
    return uint64_t(samples);
}

unsigned voice_thread_count(unsigned processors) { return processors == 0 ? 4 : std::min(processors, 4u); }

Result<onnx::Session> load_voice_session(unsigned intra_op_threads, const std::filesystem::path& pack_dir,
                                         std::string_view file_name) {
    if (auto env = onnx::ensure_environment(); !env) return fail(env.error());
    const auto path = pack_dir / file_name;
    // The runtime opens the file by its name and would wait forever on a FIFO: only a regular
    // file is handed to it. A missing one is left to the runtime, which names it.
    if (auto file = open_regular_file(path); !file && file.error() != os_error_text(ENOENT))
        return fail(fmt::format("loading {}: {}", path.string(), file.error()));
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

    auto cfg_text = read_regular_file(pack_dir / "tts.json", config_file_limit);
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
    // Synthesis allocates from these sizes: they are held to what a chunk of the longest duration
    // needs, so a wrong file fails here with its text instead of exhausting memory later.
    if (cfg->ae.sample_rate < lowest_sample_rate || cfg->ae.sample_rate > highest_sample_rate)
        return fail(fmt::format("parsing tts.json: sample_rate {} is not between {} and {}", cfg->ae.sample_rate,
                                lowest_sample_rate, highest_sample_rate));
    const uint64_t longest_chunk = hq_sample_count(cfg->ae.sample_rate, hq_longest_chunk_seconds);
    const uint64_t most_frames =
        std::max<uint64_t>(1, longest_chunk / *chunk_samples + (longest_chunk % *chunk_samples != 0));
    auto latent_values = checked_product(most_frames, *latent_channels);
    if (!latent_values || *latent_values > latent_value_limit)
        return fail(fmt::format("parsing tts.json: latent_dim {} and chunk_compress_factor {} give a latent too large "
                                "for a chunk (more than {} values)",
                                cfg->ttl.latent_dim, cfg->ttl.chunk_compress_factor, latent_value_limit));

    auto indexer_text = read_regular_file(pack_dir / "unicode_indexer.json", indexer_file_limit);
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
    auto text = read_regular_file(path, style_file_limit);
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
