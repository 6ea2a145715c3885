// Speaker labels in the application: the assignment of speakers to the lines of a live session.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/events.h"
#include "diarization/labeler.h"
#include "diarization/model_choice.h"

namespace vl {

// The audio stretch of one streamed text, waiting for its speaker.
struct PendingTextSpan {
    uint64_t seq = 0;
    uint64_t start = 0;
    uint64_t end = 0;
    bool operator==(const PendingTextSpan&) const = default;
};

// The slot (0 to 7) that covers most of [lo, hi), the higher slot on a tie, when it covers at
// least a fifth of it; none otherwise.
std::optional<uint8_t> dominant_speaker(std::span<const diar::SpeakerSegment> segments, uint64_t lo, uint64_t hi);

// A live session's speaker bookkeeping: a span per non-empty text, the labels received so far,
// and the texts whose speaker can now be named. Positions are samples at 16 kHz from the start.
class SpeakerAssignment {
public:
    // A non-empty text with `seq` went out when `position` samples had been received.
    void record_span(uint64_t seq, uint64_t position);
    void mark_utterance_end(uint64_t position);
    // Takes an update in and names the speakers of the spans it now covers (0.9 s of slack).
    std::vector<SttSpeakerPayload> apply(diar::SpeakerUpdate update);
    // Names the speakers of every span still waiting.
    std::vector<SttSpeakerPayload> resolve_all();

    const std::vector<PendingTextSpan>& spans() const { return spans_; }
    const std::vector<diar::SpeakerSegment>& segments() const { return segments_; }
    uint64_t covered() const { return covered_; }

private:
    std::vector<SttSpeakerPayload> resolve(uint64_t threshold);

    std::vector<PendingTextSpan> spans_;
    std::vector<diar::SpeakerSegment> segments_;
    uint64_t covered_ = 0;
    uint64_t last_text_end_ = 0;
};

}  // namespace vl
