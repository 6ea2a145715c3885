/*
 * Wraps a diar labeller so that the worker can label whole clips and live sessions. In a session,
 * audio goes to the label threads while text positions go to the span assignment; poll and finish
 * take the threads' updates, apply them to the waiting spans and emit the resulting labels. The
 * session object borrows the labeller, so it must be destroyed before the labeller is.
 */
#include "stt/speaker_labeler.h"

#include "stt/speakers.h"

namespace vl {

namespace {

// A live session's labels: the label threads, and "stt:speaker" once they cover a line.
class LiveLabels final : public SessionSpeakerLabels {
public:
    LiveLabels(EventTarget& app, diar::SpeakerLabeler& labeler) : app_(app), threads_(labeler) {}

    void feed(const AudioChunk& chunk) override { threads_.feed(chunk); }
    void text_emitted(uint64_t seq, uint64_t position) override { assignment_.record_span(seq, position); }
    void utterance_ended(uint64_t position) override { assignment_.mark_utterance_end(position); }

    void poll() override {
        for (auto& update : threads_.poll()) emit(assignment_.apply(std::move(update)));
    }

    void finish() override {
        for (auto& update : threads_.finish()) emit(assignment_.apply(std::move(update)));
        // Spans that no update reached get their speaker now, from the segments received so far,
        // or none.
        emit(assignment_.resolve_all());
        // Rethrown last, so that the labels already worked out are emitted before the exception
        // leaves.
        if (auto panic = threads_.take_panic()) std::rethrow_exception(panic);
    }

private:
    void emit(const std::vector<SttSpeakerPayload>& labels) {
        for (const auto& label : labels) (void)emit_stt_speaker(app_, label);
    }

    EventTarget& app_;
    diar::LiveSpeakerLabels threads_;
    SpeakerAssignment assignment_;
};

class AppSpeakerLabeler final : public SpeakerLabeler {
public:
    explicit AppSpeakerLabeler(std::unique_ptr<diar::SpeakerLabeler> labeler) : labeler_(std::move(labeler)) {}
    // The shutdown call takes ownership, so labeler_ is empty when the members are destroyed.
    ~AppSpeakerLabeler() override { diar::shutdown_speaker_worker(std::move(labeler_)); }

    Result<std::vector<SpeakerSegment>> diarize_clip(std::span<const float> samples) override {
        return diar::diarize_clip(*labeler_, samples);
    }
    std::unique_ptr<SessionSpeakerLabels> start_session(EventTarget& app) override {
        return std::make_unique<LiveLabels>(app, *labeler_);
    }
    bool reusable() const override { return !labeler_->broken(); }

private:
    std::unique_ptr<diar::SpeakerLabeler> labeler_;
};

}  // namespace

SpeakerLabelerFactory speaker_labeler_factory(diar::WorkerLimits limits) {
    return [limits](const SpeakerModelChoice& choice) -> std::unique_ptr<SpeakerLabeler> {
        auto labeler = diar::make_speaker_labeler(choice, limits);
        // Null means that no labeller could be made; callers go on without labels.
        if (!labeler) return nullptr;
        return std::make_unique<AppSpeakerLabeler>(std::move(labeler));
    };
}

}  // namespace vl
