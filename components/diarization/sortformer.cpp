/*
 * Runs a streaming speaker model over 16 kHz audio and turns its per-frame speaker probabilities
 * into segments with sample positions. Audio is taken in windows of chunk_len plus right_context
 * model frames that advance by chunk_len; the features of a window go through sortformer_step
 * together with the speaker cache and FIFO held in SortformerModel. update_speaker_cache then
 * moves that state on: new embeddings enter the FIFO, its overflow moves to the cache, and a cache
 * grown past its length is compressed. The state carries over between steps, so each recording
 * needs a reset first. A clip call does this itself, while live use goes through begin, then
 * pushes, then a flush.
 */
#include "diarization/sortformer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>

namespace vl::diar {

namespace {

constexpr float kLn2 = 0.6931472f;
// A popped frame whose four speaker probabilities add up to less than this counts as silence.
constexpr float kSilenceSum = 0.2f;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr float kPosInf = std::numeric_limits<float>::infinity();
// Marks a compressed-cache slot that no frame won; above every real flat index.
constexpr size_t kSilenceSlot = std::numeric_limits<size_t>::max();

// Frames [from, to) of batch 0.
Tensor3 slice_frames(const Tensor3& t, size_t from, size_t to) {
    // The count is unsigned, so `to` must not be below `from`. An empty range gives zero frames
    // but keeps the width, which later joins and model inputs rely on.
    Tensor3 out(1, to - from, t.width);
    if (to > from) std::copy(t.row(from), t.row(from) + (to - from) * t.width, out.data.begin());
    return out;
}

Matrix frames_to_matrix(const Tensor3& t) {
    Matrix m;
    m.rows = t.frames;
    m.cols = t.width;
    m.data.assign(t.row(0), t.row(0) + t.frames * t.width);
    return m;
}

Tensor3 matrix_to_frames(const Matrix& m) {
    Tensor3 t;
    t.frames = m.rows;
    t.width = m.cols;
    t.data = m.data;
    return t;
}

// Digits only, one leading "+" allowed, fitting in 64 bits.
std::optional<uint64_t> parse_unsigned(const std::string& text) {
    size_t i = text.starts_with('+') ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t digit = uint64_t(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. For
        // 1844674407370955161 the digit 5 still passes and gives the 64-bit maximum, while 6
        // lowers the bound to 1844674407370955160 and is rejected.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Reads a float32 output with three dimensions into an owned array.
DiarResult<Tensor3> read_output(const onnx::Value& value, const char* what) {
    auto data = value.float_data();
    if (!data) return diar_fail(DiarError::Kind::model, fmt::format("Failed to extract {}: {}", what, data.error()));
    auto shape = value.shape();
    if (!shape) return diar_fail(DiarError::Kind::model, fmt::format("Failed to extract {}: {}", what, shape.error()));
    if (shape->size() != 3)
        return diar_fail(DiarError::Kind::model, fmt::format("Failed to reshape {}: expected 3 dimensions, got {}",
                                                             what, shape->size()));
    Tensor3 out;
    // A negative dimension becomes 0, as a plain cast to size_t would turn it into a huge count.
    // The product check below then rejects the output unless it holds no values.
    out.batch = size_t(std::max<int64_t>((*shape)[0], 0));
    out.frames = size_t(std::max<int64_t>((*shape)[1], 0));
    out.width = size_t(std::max<int64_t>((*shape)[2], 0));
    // Later code walks the rows through raw pointers, so the shape has to account for exactly the
    // values that are there.
    if (out.batch * out.frames * out.width != data->size())
        return diar_fail(DiarError::Kind::model,
                         fmt::format("Failed to reshape {}: {} values do not fill [{}, {}, {}]", what, data->size(),
                                     out.batch, out.frames, out.width));
    out.data.assign(data->begin(), data->end());
    return out;
}

// Moves segments of one step onto the stream's timeline, cut at `limit`, empty ones dropped.
void shift_and_cut(std::vector<SpeakerSegment>& segments, uint64_t offset, uint64_t limit,
                   std::vector<SpeakerSegment>& out) {
    for (auto s : segments) {
        s.start += offset;
        // The end can lie past the limit because of the offset padding. With offset 1000 and limit
        // 1500, a segment from 200 to 700 becomes 1200 to 1500, and one from 600 to 700 would
        // start at 1600 and is dropped.
        s.end = std::min(s.end + offset, limit);
        if (s.start < s.end) out.push_back(s);
    }
}

// Segment positions count from the start of this step, and the median filter sees this step's rows
// alone, so live smoothing does not reach across step borders.
DiarResult<std::vector<SpeakerSegment>> step_to_segments(SortformerModel& model, const Tensor3& chunk,
                                                         uint64_t valid_frames) {
    auto rows = sortformer_step(model, chunk, valid_frames);
    if (!rows) return std::unexpected(rows.error());
    if (model.median_window >= 2) *rows = median_filter_probs(*rows, model.median_window);
    return probs_to_segments(model, *rows);
}

// The first `count` frames of `features` at the front of a [1, frames, 128] array of zeros.
Tensor3 padded_chunk(const Tensor3& features, size_t first, size_t count, size_t frames) {
    // `count` must not exceed `frames`, or the copy runs past the array; `features` must hold at
    // least `first + count` rows.
    Tensor3 chunk(1, frames, kMelBands);
    std::copy(features.row(first), features.row(first) + count * kMelBands, chunk.data.begin());
    return chunk;
}

}  // namespace

Result<SortformerModel> load_sortformer_model(const std::filesystem::path& path) {
    const std::string prefix = "speaker-label model failed to load: ";
    onnx::SessionOptions options;
    options.graph_optimization = onnx::GraphOptimization::layout;
    options.intra_op_threads = 4;
    options.inter_op_threads = 1;
    auto session = onnx::Session::open(path, options);
    if (!session) return fail(prefix + DiarError{DiarError::Kind::onnx, session.error()}.text());

    SortformerModel model;
    model.session = std::move(*session);
    // Ties a metadata key to the field it fills through a pointer to member, so that parsing and
    // the limit check are written once for all keys.
    struct Key {
        const char* name;
        uint64_t SortformerModel::*field;
    };
    const std::array<Key, 4> keys{Key{"chunk_len", &SortformerModel::chunk_len}, Key{"fifo_len", &SortformerModel::fifo_len},
                                  Key{"spkcache_len", &SortformerModel::spkcache_len},
                                  Key{"right_context", &SortformerModel::right_context}};
    // Read all four first: a map that cannot be read leaves every key at its default.
    std::array<std::optional<std::string>, 4> texts;
    bool readable = true;
    for (size_t i = 0; i < keys.size() && readable; ++i) {
        auto text = model.session.custom_metadata(keys[i].name);
        if (text)
            texts[i] = std::move(*text);
        else
            readable = false;
    }
    for (size_t i = 0; i < keys.size() && readable; ++i) {
        // A key that is absent or not a plain number keeps the field's default; only a number
        // above the limit fails the load.
        auto value = texts[i] ? parse_unsigned(*texts[i]) : std::nullopt;
        if (!value) continue;
        if (*value > kMaxMetadataFrames)
            return fail(prefix + DiarError{DiarError::Kind::model,
                                           fmt::format("model metadata \"{}\" is {}, above the limit of {}",
                                                       keys[i].name, *value, kMaxMetadataFrames)}
                                     .text());
        model.*keys[i].field = *value;
    }
    // Gives the cache and FIFO their empty but correctly sized shapes, which the first step passes
    // to the model.
    reset_sortformer_state(model);
    return model;
}

// Forgets the recording but leaves chunk_len and the other settings alone. The cache probabilities
// stay unset until the cache first outgrows spkcache_len.
void reset_sortformer_state(SortformerModel& model) {
    model.spkcache = Tensor3(1, 0, kEmbeddingWidth);
    model.spkcache_preds.reset();
    model.fifo = Tensor3(1, 0, kEmbeddingWidth);
    model.fifo_preds = Tensor3(1, 0, kSpeakers);
    model.silence_emb_mean.assign(kEmbeddingWidth, 0.0f);
    model.silence_frame_count = 0;
    model.pending_samples.clear();
    model.sample_offset = 0;
}

// `chunk` may be padded with zeros at its end; valid_frames tells the model how many of its
// feature frames are real. Returns one row of speaker probabilities for each new model frame, at
// most chunk_len of them.
DiarResult<Matrix> sortformer_step(SortformerModel& model, const Tensor3& chunk, uint64_t valid_frames) {
    const size_t n = model.spkcache.frames;
    const size_t m = model.fifo.frames;
    const std::array<int64_t, 1> chunk_lengths{int64_t(valid_frames)};
    const std::array<int64_t, 1> spkcache_lengths{int64_t(n)};
    const std::array<int64_t, 1> fifo_lengths{int64_t(m)};
    const std::array<onnx::InputTensor, 6> inputs{
        onnx::InputTensor::f32("chunk", {1, int64_t(chunk.frames), int64_t(chunk.width)}, chunk.data),
        onnx::InputTensor::i64("chunk_lengths", {1}, chunk_lengths),
        onnx::InputTensor::f32("spkcache", {1, int64_t(n), int64_t(kEmbeddingWidth)}, model.spkcache.data),
        onnx::InputTensor::i64("spkcache_lengths", {1}, spkcache_lengths),
        onnx::InputTensor::f32("fifo", {1, int64_t(m), int64_t(kEmbeddingWidth)}, model.fifo.data),
        onnx::InputTensor::i64("fifo_lengths", {1}, fifo_lengths),
    };
    // The outputs are read by position below, so this order has to match indices 0 and 1.
    static const std::array<std::string, 2> output_names{"spkcache_fifo_chunk_preds", "chunk_pre_encode_embs"};
    auto outputs = model.session.run(inputs, output_names);
    if (!outputs) return diar_fail(DiarError::Kind::onnx, outputs.error());

    auto preds = read_output((*outputs)[0], "preds");
    if (!preds) return std::unexpected(preds.error());
    auto embs = read_output((*outputs)[1], "embs");
    if (!embs) return std::unexpected(embs.error());

    // Rounded up, so a partly filled last model frame still counts. k includes the right context,
    // which the next window sees again as its own head; capping u at chunk_len keeps those frames
    // from being reported twice. A full live window has k = 26 + right_context and u = 26.
    const size_t k = size_t((valid_frames + kFramesPerModelFrame - 1) / kFramesPerModelFrame);
    const size_t u = std::min<size_t>(k, model.chunk_len);
    // The slices taken from these outputs are not bounds-checked, so both shapes are verified
    // first.
    if (preds->batch < 1 || preds->width != kSpeakers || preds->frames < n + m + u)
        return diar_fail(DiarError::Kind::model,
                         fmt::format("preds of shape [{}, {}, {}] do not hold {} x {} rows for {} cache, {} FIFO and "
                                     "{} chunk frames",
                                     preds->batch, preds->frames, preds->width, n + m + u, kSpeakers, n, m, u));
    if (embs->batch < 1 || embs->width != kEmbeddingWidth || embs->frames < u)
        return diar_fail(DiarError::Kind::model,
                         fmt::format("embs of shape [{}, {}, {}] do not hold {} frames of width {}", embs->batch,
                                     embs->frames, embs->width, u, kEmbeddingWidth));
    // The first change to the model's state in a step: any failure above leaves the cache and FIFO
    // as they were.
    return update_speaker_cache(model, *preds, *embs, n, m, k);
}

DiarResult<std::vector<SpeakerSegment>> sortformer_diarize_clip(SortformerModel& model,
                                                                std::span<const float> samples) {
    // Replaces the value from the metadata and stays set after the call, which is why live use
    // sets its own in sortformer_live_begin.
    model.chunk_len = 124;
    reset_sortformer_state(model);
    const size_t total = log_mel_frame_count(samples.size());
    const size_t hop = model.chunk_len * kFramesPerModelFrame;
    const size_t window = (model.chunk_len + model.right_context) * kFramesPerModelFrame;

    Matrix probs(0, kSpeakers);
    // Starts lie 124 model frames apart, and each window also looks right_context frames ahead.
    // Those frames open the next window, so the loop runs until `start` itself passes the last
    // frame; a short last window is padded with zeros.
    for (size_t start = 0; start < total; start += hop) {
        const size_t end = std::min(total, start + window);
        const size_t count = end - start;
        // Features window by window: an hour's at once would take about 184 MB.
        auto features = compute_log_mel_frames(model.mel_filterbank, samples, start, count);
        if (!features) return std::unexpected(features.error());
        Tensor3 chunk = padded_chunk(*features, 0, count, std::max(count, window));
        auto rows = sortformer_step(model, chunk, count);
        if (!rows) return std::unexpected(rows.error());
        probs.data.insert(probs.data.end(), rows->data.begin(), rows->data.end());
        probs.rows += rows->rows;
    }
    // Filtering and segmenting wait for the joined rows, so that smoothing and speech runs cross
    // the step borders.
    if (model.median_window >= 2) probs = median_filter_probs(probs, model.median_window);
    auto segments = probs_to_segments(model, probs);
    std::vector<SpeakerSegment> out;
    // Rounding up to a whole model frame and the offset padding can both carry an end past the
    // clip, so ends are cut at its length.
    shift_and_cut(segments, 0, samples.size(), out);
    return out;
}

void sortformer_live_begin(SortformerModel& model) {
    // At 0.08 s a model frame, a hop is 2.08 s here against 9.92 s for a clip, so labels come
    // sooner.
    model.chunk_len = 26;
    reset_sortformer_state(model);
}

// The audio that must be buffered before the first step can run: a whole window, chunk plus right
// context. It depends on chunk_len, so ask after sortformer_live_begin.
uint64_t sortformer_live_lag(const SortformerModel& model) {
    return uint64_t(float(model.chunk_len + model.right_context) * 0.08f * 16000.0f);
}

// Takes pieces of any size: a short one may only be buffered, a long one may run several steps. An
// error is returned in place of the segments gathered so far in the call.
DiarResult<std::vector<SpeakerSegment>> sortformer_live_push(SortformerModel& model, std::span<const float> samples) {
    model.pending_samples.insert(model.pending_samples.end(), samples.begin(), samples.end());
    const size_t window = (model.chunk_len + model.right_context) * kSamplesPerModelFrame;
    const size_t hop = model.chunk_len * kSamplesPerModelFrame;
    const size_t frames = (model.chunk_len + model.right_context) * kFramesPerModelFrame;
    std::vector<SpeakerSegment> out;
    while (model.pending_samples.size() >= window) {
        auto features = compute_log_mel(model, std::span<const float>(model.pending_samples.data(), window));
        if (!features) return std::unexpected(features.error());
        auto segments = step_to_segments(model, padded_chunk(*features, 0, frames, frames), frames);
        if (!segments) return std::unexpected(segments.error());
        // Cut at the hop, so that padding does not reach into the range the next step labels.
        shift_and_cut(*segments, model.sample_offset, model.sample_offset + hop, out);
        // Only the hop is removed. The right context stays buffered as the start of the next
        // window, and sample_offset moves by the same amount to remain the position of the first
        // pending sample.
        model.pending_samples.erase(model.pending_samples.begin(), model.pending_samples.begin() + ptrdiff_t(hop));
        model.sample_offset += hop;
    }
    return out;
}

// Runs one last step on less than a full window, padded with zeros. It empties the buffer, so a
// second call returns nothing.
DiarResult<std::vector<SpeakerSegment>> sortformer_live_flush(SortformerModel& model) {
    std::vector<SpeakerSegment> out;
    if (model.pending_samples.empty()) return out;
    const size_t frames = (model.chunk_len + model.right_context) * kFramesPerModelFrame;
    const size_t remaining = model.pending_samples.size();
    auto features = compute_log_mel(model, model.pending_samples);
    if (!features) return std::unexpected(features.error());
    // Holds the copy within the fixed-size chunk should the features have more frames than a
    // window.
    const size_t valid = std::min(features->frames, frames);
    auto segments = step_to_segments(model, padded_chunk(*features, 0, valid, frames), valid);
    if (!segments) return std::unexpected(segments.error());
    shift_and_cut(*segments, model.sample_offset, model.sample_offset + remaining, out);
    model.sample_offset += remaining;
    model.pending_samples.clear();
    return out;
}

// Truncates to whole samples, so 0.5 s gives 8000. Converting a float outside the target's range
// is undefined in C++, hence the checks on both sides.
uint64_t seconds_to_samples(float seconds) {
    const float product = seconds * 16000.0f;
    if (!(product > 0.0f)) return 0;  // negative or NaN
    // The constant is 2^64, the first float that no longer fits.
    if (product >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
    return uint64_t(product);
}

Matrix median_filter_probs(const Matrix& probs, uint64_t window) {
    // Results go to a copy, so that a smoothed value never feeds the median of a later row.
    Matrix out = probs;
    const size_t h = size_t(window / 2);
    // NaN sorts after every number, so a NaN never breaks the ordering.
    auto less = [](float a, float b) { return std::isnan(b) ? !std::isnan(a) : a < b; };
    std::vector<float> values;
    for (size_t c = 0; c < probs.cols; ++c) {
        for (size_t t = 0; t < probs.rows; ++t) {
            // At the edges the window shrinks instead of being padded, and an even number of
            // values takes the upper middle one. With window 3, the rows 0.9, 0.1, 0.8 become 0.9,
            // 0.8, 0.8. An even window spans one row more than its number: 4 and 5 both reach two
            // rows each way.
            const size_t lo = t >= h ? t - h : 0;
            const size_t hi = std::min(probs.rows - 1, t + h);
            values.clear();
            for (size_t i = lo; i <= hi; ++i) values.push_back(probs.at(i, c));
            std::sort(values.begin(), values.end(), less);
            out.at(t, c) = values[values.size() / 2];
        }
    }
    return out;
}

std::vector<SpeakerSegment> probs_to_segments(const SegmentParams& params, const Matrix& probs) {
    const uint64_t pad_on = seconds_to_samples(params.pad_onset);
    const uint64_t pad_off = seconds_to_samples(params.pad_offset);
    const uint64_t min_on = seconds_to_samples(params.min_duration_on);
    const uint64_t min_off = seconds_to_samples(params.min_duration_off);
    const uint64_t frame = kSamplesPerModelFrame;

    std::vector<SpeakerSegment> all;
    for (size_t s = 0; s < probs.cols; ++s) {
        std::vector<SpeakerSegment> kept;
        auto close = [&](uint64_t opened, uint64_t closed_at) {
            const uint64_t begin = frame * opened;
            // Positions are unsigned, so a start that padding would push below zero is held at 0.
            // The minimum duration is tested on the padded length. The end may pass the audio;
            // callers cut it with shift_and_cut.
            SpeakerSegment seg{begin > pad_on ? begin - pad_on : 0, frame * closed_at + pad_off, s};
            if (seg.end - seg.start >= min_on) kept.push_back(seg);
        };
        bool open = false;
        size_t opened = 0;
        for (size_t t = 0; t < probs.rows; ++t) {
            const float p = probs.at(t, s);
            if (!open) {
                if (p >= params.onset) {
                    open = true;
                    opened = t;
                }
            } else if (p < params.offset) {
                close(opened, t);
                open = false;
            }
        }
        // Speech that lasts to the final row has no closing frame, so it ends at the row count.
        if (open) close(opened, probs.rows);

        if (kept.empty()) continue;
        std::vector<SpeakerSegment> merged{kept.front()};
        for (size_t i = 1; i < kept.size(); ++i) {
            SpeakerSegment& last = merged.back();
            // Padding can make neighbours overlap, and the unsigned difference would then wrap, so
            // an overlap counts as a gap of 0. With min_off 8000, 0 to 16000 and 20000 to 30000
            // merge into 0 to 30000. With min_off 0 nothing merges.
            const uint64_t gap = kept[i].start > last.end ? kept[i].start - last.end : 0;
            if (gap < min_off)
                last.end = kept[i].end;
            else
                merged.push_back(kept[i]);
        }
        all.insert(all.end(), merged.begin(), merged.end());
    }
    // Segments were collected by speaker; the stable sort leaves equal starts in speaker order.
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    return all;
}

// When one side has no frames the other is returned whole, shape included. Otherwise both must
// agree in batch and width.
Tensor3 append_frames(const Tensor3& a, const Tensor3& b) {
    if (a.frames == 0) return b;
    if (b.frames == 0) return a;
    Tensor3 out(a.batch, a.frames + b.frames, a.width);
    for (size_t batch = 0; batch < a.batch; ++batch) {
        std::copy(a.row(0, batch), a.row(0, batch) + a.frames * a.width, out.row(0, batch));
        std::copy(b.row(0, batch), b.row(0, batch) + b.frames * b.width, out.row(a.frames, batch));
    }
    return out;
}

Matrix append_rows(const Matrix& a, const Matrix& b) {
    if (a.rows == 0) return b;
    if (b.rows == 0) return a;
    Matrix out = a;
    out.rows += b.rows;
    out.data.insert(out.data.end(), b.data.begin(), b.data.end());
    return out;
}

// Rows of `preds` follow the model's input order: n for the cache, m for the FIFO, then the chunk.
// The caller must have checked that n + m + u rows are there. Returns the chunk's rows, which
// become the step's result.
Matrix update_speaker_cache(SortformerModel& model, const Tensor3& preds, const Tensor3& embs, size_t n, size_t m,
                            size_t k) {
    const size_t u = std::min<size_t>(k, model.chunk_len);
    // The model scores the FIFO frames again in each step, so these rows replace the stored FIFO
    // probabilities.
    const Matrix fresh_fifo_preds = frames_to_matrix(slice_frames(preds, n, n + m));
    const Matrix chunk_preds = frames_to_matrix(slice_frames(preds, n + m, n + m + u));
    const Tensor3 chunk_embs = slice_frames(embs, 0, u);

    model.fifo = append_frames(model.fifo, chunk_embs);
    model.fifo_preds = matrix_to_frames(m > 0 ? append_rows(fresh_fifo_preds, chunk_preds) : chunk_preds);
    model.fifo_preds.width = kSpeakers;

    const size_t total = m + u;
    if (total > model.fifo_len) {
        const size_t overflow = k > model.fifo_len ? k - model.fifo_len : 0;
        // Takes at least the whole old FIFO, and never more than there is. With chunk_len 26,
        // fifo_len 100, m = 90, u = 26 and k = 27, the total is 116, 90 frames are popped and the
        // 26 new ones stay. A short chunk with m = 10, u = 5 and fifo_len 12 pops all 15.
        const size_t pop = std::min<size_t>(total, std::max<size_t>(model.chunk_len, m + overflow));
        const Tensor3 pop_embs = slice_frames(model.fifo, 0, pop);
        const Tensor3 pop_preds = slice_frames(model.fifo_preds, 0, pop);
        // Has to come before compression, which writes the silence mean into the cache.
        update_silence_profile(model, pop_embs, pop_preds);
        model.fifo = slice_frames(model.fifo, pop, total);
        model.fifo_preds = slice_frames(model.fifo_preds, pop, total);
        model.spkcache = append_frames(model.spkcache, pop_embs);
        if (model.spkcache_preds) model.spkcache_preds = append_frames(*model.spkcache_preds, pop_preds);
        if (model.spkcache.frames > model.spkcache_len) {
            // Until now the cache had no stored probabilities, so the n rows just computed for it
            // are used, followed by the popped ones. That matches the n + pop frames now in the
            // cache. From here on the stored values travel with their frames.
            if (!model.spkcache_preds) model.spkcache_preds = append_frames(slice_frames(preds, 0, n), pop_preds);
            compress_speaker_cache(model);
        }
    }
    return chunk_preds;
}

// Keeps a running mean of the embeddings of silent frames without storing them: with one frame
// counted and a mean of 2, a new value of 4 gives (2 * 1 + 4) / 2 = 3.
void update_silence_profile(SortformerModel& model, const Tensor3& pop_embs, const Tensor3& pop_preds) {
    for (size_t i = 0; i < pop_preds.frames; ++i) {
        const float* p = pop_preds.row(i);
        const float sum = ((p[0] + p[1]) + p[2]) + p[3];
        // Written as a negation so that a NaN sum is skipped too and cannot spoil the mean.
        if (!(sum < kSilenceSum)) continue;
        const uint64_t c = model.silence_frame_count;
        const float* e = pop_embs.row(i);
        model.silence_frame_count = c + 1;
        for (size_t j = 0; j < kEmbeddingWidth; ++j)
            model.silence_emb_mean[j] = (model.silence_emb_mean[j] * float(c) + e[j]) / float(c + 1);
    }
}

// Ranks the rows separately for each speaker and raises the best `count` by scale times ln 2.
// Equal scores favour the earlier frame, and ruled-out entries stay at minus infinity.
Matrix boost_top_scores(Matrix scores, size_t count, float scale) {
    const float boost = scale * kLn2;
    std::vector<size_t> order(scores.rows);
    for (size_t j = 0; j < scores.cols; ++j) {
        std::iota(order.begin(), order.end(), size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return scores.at(a, j) > scores.at(b, j); });
        for (size_t r = 0; r < std::min(count, scores.rows); ++r) {
            float& s = scores.at(order[r], j);
            if (s != kNegInf) s += boost;
        }
    }
    return scores;
}

// Shrinks the cache to spkcache_len frames by ranking every frame once per speaker and keeping the
// best pairs. Some places are always given to the silence mean. The kept frames end up grouped by
// speaker, in time order within each group.
void compress_speaker_cache(SortformerModel& model) {
    if (!model.spkcache_preds) return;
    Tensor3& cache = model.spkcache;
    Tensor3& preds = *model.spkcache_preds;
    const size_t target = model.spkcache_len;
    const size_t n = cache.frames;
    // Below 16 the share per speaker, target / 4 - 3, would be zero or wrap around as unsigned, so
    // the oldest frames are simply kept.
    if (target < 16) {
        cache = slice_frames(cache, 0, std::min(target, n));
        preds = slice_frames(preds, 0, std::min(target, n));
        return;
    }

    // A speaker's share of the places, less its three silence rows. A target of 188 gives 47 - 3 =
    // 44, so strong is 33 and weak is 66.
    const float g = float(target / 4 - 3);
    const size_t strong = size_t(0.75f * g);
    const size_t weak = size_t(1.5f * g);
    const size_t min_pos = size_t(0.5f * g);

    Matrix scores(n, kSpeakers);
    std::array<size_t, kSpeakers> positive{};
    for (size_t i = 0; i < n; ++i) {
        const float* p = preds.row(i);
        std::array<float, kSpeakers> q{}, l{};
        for (size_t j = 0; j < kSpeakers; ++j) {
            q[j] = p[j] > 0.25f ? p[j] : 0.25f;  // NaN gives 0.25
            l[j] = std::log(std::max(1.0f - q[j], 0.25f));
        }
        const float all = ((l[0] + l[1]) + l[2]) + l[3];
        for (size_t j = 0; j < kSpeakers; ++j) {
            scores.at(i, j) = ((std::log(q[j]) - l[j]) + all) + kLn2;
            if (scores.at(i, j) > 0.0f) ++positive[j];
        }
    }
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < kSpeakers; ++j) {
            float& s = scores.at(i, j);
            if (preds.row(i)[j] > 0.5f) {
                if (!(s > 0.0f) && positive[j] >= min_pos) s = kNegInf;
            } else {
                // A probability of 0.5 or less, or NaN, rules the frame out for this speaker,
                // though it may still be kept for another.
                s = kNegInf;
            }
        }
    }
    // Helps a speaker with few frames against a dominant one in the shared ranking below. The
    // second round ranks again, so the frames raised first are still on top and get both boosts, 3
    // ln 2 in total; the next ones get ln 2.
    scores = boost_top_scores(std::move(scores), strong, 2.0f);
    scores = boost_top_scores(std::move(scores), weak, 1.0f);

    // Speaker-major list over the scores plus three always-first silence rows per speaker.
    const size_t rows = n + 3;
    struct Candidate {
        size_t index;
        float score;
    };
    std::vector<Candidate> list;
    list.reserve(kSpeakers * rows);
    for (size_t j = 0; j < kSpeakers; ++j)
        for (size_t r = 0; r < rows; ++r) list.push_back({j * rows + r, r < n ? scores.at(r, j) : kPosInf});
    // The silence rows score plus infinity and so come first: 12 places, which fit since target is
    // at least 16. Ties keep list order, lower speaker first, then earlier frame.
    std::stable_sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    const size_t keep = std::min(target, list.size());
    std::vector<size_t> chosen(keep);
    // Reaching minus infinity means the usable frames have run out, and the place is filled with
    // silence instead.
    for (size_t c = 0; c < keep; ++c) chosen[c] = list[c].score == kNegInf ? kSilenceSlot : list[c].index;
    // Restores order by flat index, which is speaker first and then time; unfilled places sort to
    // the end.
    std::sort(chosen.begin(), chosen.end());

    Tensor3 new_cache(1, target, kEmbeddingWidth);
    Tensor3 new_preds(1, target, kSpeakers);
    for (size_t c = 0; c < keep; ++c) {
        // Undoes the flat index. With n = 200 there are 203 rows per speaker, so 411 is row 5 of
        // speaker 2, and 201 is a silence row. A frame chosen for two speakers is copied twice.
        const size_t r = chosen[c] == kSilenceSlot ? rows : chosen[c] % rows;
        if (r >= n) {
            // The probabilities of a silence place stay at zero.
            std::copy(model.silence_emb_mean.begin(), model.silence_emb_mean.end(), new_cache.row(c));
        } else {
            std::copy(cache.row(r), cache.row(r) + kEmbeddingWidth, new_cache.row(c));
            std::copy(preds.row(r), preds.row(r) + kSpeakers, new_preds.row(c));
        }
    }
    // Replaced only after the loop, since `cache` and `preds` refer to the model's own arrays,
    // which the loop still reads.
    cache = std::move(new_cache);
    preds = std::move(new_preds);
}

}  // namespace vl::diar
