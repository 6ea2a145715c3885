/*
 * Matches streamed texts to speakers by sample position. Each text leaves a span of audio, updates
 * bring speaker segments and a covered position, and a span is resolved once the coverage reaches
 * its end, less the slack. Resolved spans are removed, so each is answered once.
 */
#include "stt/speakers.h"

#include <algorithm>
#include <array>
#include <limits>


namespace vl {

namespace {

constexpr uint64_t kSpanReach = 128000;  // 8 s
constexpr uint64_t kLabelSlack = 14400;  // 0.9 s

uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::optional<uint8_t> dominant_speaker(std::span<const diar::SpeakerSegment> segments, uint64_t lo, uint64_t hi) {
    if (lo >= hi) return std::nullopt;
    std::array<uint64_t, 8> sums{};
    for (const auto& s : segments) {
        if (s.speaker > 7) continue;
        const uint64_t from = std::max(s.start, lo);
        const uint64_t to = std::min(s.end, hi);
        if (to > from) sums[s.speaker] += to - from;
    }
    size_t best = 0;
    // Without any overlap slot 7 wins the tie at 0, but the check below then fails, since a
    // non-empty range needs at least 1.
    for (size_t slot = 1; slot < sums.size(); ++slot)
        if (sums[slot] >= sums[best]) best = slot;
    // sum x 5 >= hi - lo, without a product that could overflow.
    if (sums[best] < (hi - lo) / 5 + ((hi - lo) % 5 != 0)) return std::nullopt;
    return uint8_t(best);
}

void SpeakerAssignment::record_span(uint64_t seq, uint64_t position) {
    // A span starts at the previous text or utterance end, but reaches back at most 8 s.
    const uint64_t start = std::max(last_text_end_, minus(position, kSpanReach));
    spans_.push_back({seq, start, position});
    last_text_end_ = position;
}

void SpeakerAssignment::mark_utterance_end(uint64_t position) { last_text_end_ = std::max(last_text_end_, position); }

std::vector<SttSpeakerPayload> SpeakerAssignment::apply(diar::SpeakerUpdate update) {
    if (update.replace)
        segments_ = std::move(update.segments);
    else
        segments_.insert(segments_.end(), update.segments.begin(), update.segments.end());
    covered_ = std::max(covered_, update.covered);
    const uint64_t threshold =
        covered_ > std::numeric_limits<uint64_t>::max() - kLabelSlack ? std::numeric_limits<uint64_t>::max() : covered_ + kLabelSlack;
    return resolve(threshold);
}

std::vector<SttSpeakerPayload> SpeakerAssignment::resolve_all() { return resolve(std::numeric_limits<uint64_t>::max()); }

std::vector<SttSpeakerPayload> SpeakerAssignment::resolve(uint64_t threshold) {
    std::vector<SttSpeakerPayload> out;
    std::vector<PendingTextSpan> waiting;
    for (const PendingTextSpan& span : spans_) {
        if (span.end > threshold) {
            waiting.push_back(span);
            continue;
        }
        const uint64_t lo = minus(span.start, kLabelSlack);
        // Both ends move back by the slack: a span from 16000 to 48000 is judged on 1600 to 33600
        // and resolves once 33600 is covered. Near the start hi could equal lo, so at least one
        // sample is kept.
        const uint64_t hi = std::max(minus(span.end, kLabelSlack), lo + 1);
        out.push_back({span.seq, dominant_speaker(segments_, lo, hi)});
    }
    spans_ = std::move(waiting);
    return out;
}

}  // namespace vl
