/*
 * Runs speech recognition on a worker loop that owns the loaded engine and serves one request at a
 * time. The loop moves between loading, serving and a degraded state, in which sessions and files
 * are answered with the load error until a reload or switch succeeds. Live audio comes from the
 * capture side through a channel, and the engine decides whether it is streamed, cut into clips by
 * loudness or stepped through VibeVoice. A file becomes one JSON result. Texts, results and status
 * leave as events, and an exception in a job releases the engine and loads it again.
 */
#include "stt/stt.h"

#include <cmath>
#include <exception>
#include <new>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio-util/decode.h"
#include "audio-util/resample.h"
#include "common/diag.h"
#include "common/text.h"
#include "core/settings.h"
#include "diarization/labeler.h"
#include "models/engine_files.h"
#include "models/other_models.h"
#include "stt/transcript.h"
#include "stt/whisper_engine.h"
#include "vibevoice/file_feed.h"
#include "vibevoice/vibevoice.h"

namespace vl {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view vibevoice_manifest_name = "vibevoice-manifest.json";

// Goes by the file name alone: the folder does not matter and the file is not opened.
bool is_vibevoice_manifest(const std::string& model_path) {
    return fs::path(model_path).filename() == vibevoice_manifest_name;
}

// "inject:error" for the first injection failure of a session only.
void report_inject_error(EventTarget& app, bool& reported, const std::string& message) {
    // The flag belongs to the caller and has to live as long as the session; a fresh one would let
    // the event out again.
    if (reported) return;
    reported = true;
    (void)emit_event(app, "inject:error", nlohmann::json{{"message", message}});
}

void emit_text(EventTarget& app, std::string text, bool eou, uint64_t seq) {
    (void)emit_stt_text(app, "stt:text", SttTextPayload{std::move(text), eou, seq});
}

// A session that could not be set up: "error" with its text and a notice, then "ready" again,
// since the engine is still loaded and serves the next request.
void refuse_session(EventTarget& app, WorkerStatus& status, const std::string& text) {
    set_worker_status(app, status, "error", text);
    emit_stt_notice(app, text);
    set_worker_status(app, status, "ready");
}

// The first error of a list of steps that all ran.
void keep_first_error(Result<>& first, Result<> next) {
    // The argument is evaluated before the call, so `next` has already run even when `first` holds
    // an error; its own error is then dropped.
    if (first && !next) first = std::move(next);
}

}  // namespace

// ---- Shared records -------------------------------------------------------------------------

void set_worker_status(EventTarget& app, WorkerStatus& status, std::string_view state,
                       std::optional<std::string> message) {
    StatusPayload payload{std::string(state), std::move(message)};
    {
        // The lock covers just the record and is released before the event goes out. A listener
        // that reads the status in answer to the event therefore finds the new value and does not
        // meet a held lock.
        std::lock_guard lock(status.mutex_);
        status.value_ = payload;
    }
    if (auto text = status_payload_json(payload)) (void)app.emit("stt:status", std::move(*text));
}

// Passing no value clears the record, as a successful load does.
void set_load_failure(WorkerStatus& status, std::optional<EngineLoadFailure> failure) {
    std::lock_guard lock(status.mutex_);
    status.load_failure_ = std::move(failure);
}

// Returns a borrowed pointer, valid until the labeller is replaced or cleared. The same choice
// gets the same labeller as long as that one calls itself reusable. The kind `none` returns null
// but leaves the cached labeller in place for a later request.
SpeakerLabeler* SpeakerLabelerCache::ensure(const SpeakerModelChoice& choice) {
    if (choice.kind == SpeakerModelChoice::Kind::none) return nullptr;
    if (labeler_ && choice_ == choice && labeler_->reusable()) return labeler_.get();
    // The old labeller goes before the new one is made, so the two are not held at once.
    clear();
    if (!make_) return nullptr;
    labeler_ = make_(choice);
    // After a failure labeler_ stays null, so the next request with this choice tries to make it
    // again.
    if (labeler_) choice_ = choice;
    return labeler_.get();
}

void SpeakerLabelerCache::clear() {
    labeler_.reset();
    choice_ = {};
}

namespace {

// Labels whole files. It gives no session labels: start_session returns null, and the streaming
// session then runs without them.
class DiarLabeler : public SpeakerLabeler {
public:
    explicit DiarLabeler(std::unique_ptr<diar::SpeakerLabeler> inner) : inner_(std::move(inner)) {}
    ~DiarLabeler() override { diar::shutdown_speaker_worker(std::move(inner_)); }
    Result<std::vector<SpeakerSegment>> diarize_clip(std::span<const float> samples) override {
        return diar::diarize_clip(*inner_, samples);
    }
    std::unique_ptr<SessionSpeakerLabels> start_session(EventTarget&) override { return nullptr; }

private:
    std::unique_ptr<diar::SpeakerLabeler> inner_;
};

}  // namespace

std::unique_ptr<SpeakerLabeler> make_file_speaker_labeler(const SpeakerModelChoice& choice) {
    auto inner = diar::make_speaker_labeler(choice);
    if (!inner) return nullptr;
    return std::make_unique<DiarLabeler>(std::move(inner));
}

// Blocks until the load has been answered. A reply channel that closes without an answer becomes
// an error of its own.
Result<> wait_for_engine_load(Receiver<Result<>> reply) {
    auto answer = reply.recv();
    if (!answer) return fail("The speech worker stopped while loading.");
    return std::move(*answer);
}

// Success means that the request is queued, not that the file is done; the outcome follows as a
// file result event with the same id.
Result<> transcribe_file_command(Sender<WorkerRequest>& worker, uint64_t id, std::string path,
                                 std::optional<std::string> language, const std::string& model_path,
                                 bool speaker_labels, const std::function<SpeakerModelChoice()>& resolve_speaker_model,
                                 std::optional<std::vector<std::string>> custom_words) {
    SpeakerModelChoice speakers;
    // Resolved only where it will be used: transcribe_file_job gives VibeVoice no labeller, so its
    // model keeps the default choice.
    if (speaker_labels && !is_vibevoice_manifest(model_path) && resolve_speaker_model)
        speakers = resolve_speaker_model();
    TranscribeFile request{id, std::move(path), std::move(language), std::move(speakers), std::move(custom_words)};
    if (!worker.send(WorkerRequest(std::move(request)))) return fail("inference worker is not running");
    return {};
}

// ---- Capture hand-off -----------------------------------------------------------------------

AudioChannel make_audio_channel(bool bounded) {
    // The bounded channel limits how much audio can wait. The sender carries the same flag,
    // because send_capture_chunk decides by it whether a full channel is possible.
    auto channel = bounded ? make_bounded_channel<AudioChunk>(vibevoice_audio_backlog) : make_channel<AudioChunk>();
    return {AudioChunkSender(std::move(channel.sender), bounded), std::move(channel.receiver)};
}

Result<> send_capture_chunk(AudioChunkSender& sender, AudioChunk chunk) {
    if (!sender.bounded_) {
        if (!sender.sender_.send(std::move(chunk))) return fail(std::string(worker_stopped_text));
        return {};
    }
    // Sending does not wait here, so a slow engine cannot hold up the capture. A full channel is
    // returned as an error, which leaves no silent gap in the audio.
    auto sent = sender.sender_.try_send(std::move(chunk));
    if (sent) return {};
    if (sent.error().kind == TrySendError<AudioChunk>::full) return fail(std::string(fell_behind_text));
    return fail(std::string(worker_stopped_text));
}

// Runs one recording from start to end. Chunks go to the worker through send_capture_chunk, whose
// error comes back as the outcome of `run` when the runner passes it on; the requester hears
// through start_reply whether the recording began.
CaptureEnd capture_thread_main(EventTarget& app, AudioChunkSender audio, CaptureStartReply start_reply,
                               const CaptureRunner& run, const std::function<bool()>& worker_running) {
    bool answered = false;
    Result<> outcome = run([&](AudioChunk chunk) { return send_capture_chunk(audio, std::move(chunk)); },
                           [&] {
                               // The runner may call this more than once; the requester gets one
                               // success.
                               if (answered) return;
                               answered = true;
                               (void)start_reply.send(Result<>{});
                           });
    // The recording has ended: the worker sees the channel close after what was sent.
    audio.reset();
    if (outcome) return CaptureEnd::stopped;
    // The worker-stopped text means that the receiver is gone. If the worker itself still runs,
    // the session let go of the audio, as after a refusal, and no second notice or crash event is
    // sent. Without a worker_running function the worker counts as stopped.
    const bool ended_by_worker = outcome.error() == worker_stopped_text && worker_running && worker_running();
    if (!ended_by_worker) {
        emit_stt_notice(app, outcome.error());
        (void)emit_event(app, "stt:session-crashed", nullptr);
    }
    (void)start_reply.send(fail(outcome.error()));
    return ended_by_worker ? CaptureEnd::ended_by_worker : CaptureEnd::failed;
}

// ---- Clip mode ------------------------------------------------------------------------------

ClipTranscriber engine_clip_transcriber(const EngineModel& model, const std::optional<std::string>& language) {
    // Captures by reference: the model and the language must outlive the transcriber. In
    // live_session the engine and the request both last for the whole dictation.
    return [&model, &language](std::span<const float> samples) {
        return transcribe_clip_text(model, samples.data(), samples.size(), 16000, language);
    };
}

ClipTranscriber whisper_clip_transcriber(const WhisperEngine& engine, const std::optional<std::string>& language) {
    // The same lifetime rule holds for the engine and the language here.
    return [&engine, &language](std::span<const float> samples) {
        return run_whisper_clip(engine, language, samples.data(), samples.size());
    };
}

void transcribe_clip_and_emit(ClipContext& context, std::vector<float>& clip, DictationSink* sink, uint64_t& seq) {
    // The buffer is emptied before decoding, so the next clip starts fresh even when this one
    // fails. A failed clip is lost with a log line, and the session goes on.
    std::vector<float> samples = std::exchange(clip, {});
    auto recognised = context.transcriber(samples);
    if (!recognised) {
        diagf("stt", "chunk decode failed: {}", recognised.error());
        return;
    }
    // Invalid UTF-8 is replaced before trimming, so the steps after it work on valid text.
    std::string text(trim_white_space(utf8_lossy(*recognised)));
    if (context.custom_words) text = context.custom_words->apply(text);
    // Checked after the custom words, which could also leave nothing. An empty clip sends no event
    // and uses no sequence number.
    if (text.empty()) return;
    if (sink) {
        Result<> injected = sink->push_text(text);
        // The flush is skipped when the push failed. Either failure is reported once per session,
        // and the text event below goes out all the same.
        if (injected) injected = sink->flush();
        if (!injected) report_inject_error(context.app, context.injection_error_reported, injected.error());
    }
    // Each clip counts as a finished utterance, hence the end flag.
    emit_text(context.app, std::move(text), true, seq);
    ++seq;
}

namespace {

// The sink of a dictation, or dictation_unavailable_text without a starter.
Result<std::unique_ptr<DictationSink>> make_dictation_sink(const DictationStarter& start, EventTarget& app,
                                                            const DictationOptions& options) {
    if (!start) return fail(std::string(dictation_unavailable_text));
    return start(app, options);
}

}  // namespace

// Cuts live audio into clips by loudness for engines that take whole clips. A chunk whose peak is
// above clip_speech_threshold starts or continues speech. The clip ends after more than
// clip_quiet_limit quiet steps in a row, or once it holds more than clip_max_samples. Audio before
// speech is kept as a short pre-roll.
void run_dictation(EventTarget& app, WorkerStatus& status, const ClipTranscriber& transcriber,
                   Receiver<AudioChunk> audio, const std::optional<DictationOptions>& dictation,
                   std::optional<std::vector<std::string>> custom_words, const DictationStarter& start_dictation) {
    std::unique_ptr<DictationSink> sink;
    if (dictation) {
        // The sink comes first, so a dictation that cannot inject is refused before the status
        // says "listening".
        auto made = make_dictation_sink(start_dictation, app, *dictation);
        if (!made) {
            refuse_session(app, status, made.error());
            return;
        }
        sink = std::move(*made);
    }
    set_worker_status(app, status, "listening");

    std::optional<CustomWords> words;
    // The words live in this frame because the context below holds a plain pointer to them.
    if (custom_words) words.emplace(std::move(*custom_words));
    ClipContext context{app, transcriber, words ? &*words : nullptr, false};
    std::vector<float> buffer;
    uint64_t seq = 0;
    bool in_speech = false;
    int quiet = 0;
    for (;;) {
        // Waits for a limited time, so that a clip can also end while the capture delivers
        // nothing: a timeout counts as a quiet step, and only a closed channel leaves the loop.
        auto chunk = audio.recv_for(clip_chunk_wait);
        if (!chunk && chunk.error() == RecvError::closed) break;
        bool heard = in_speech;  // whether this step may end the clip
        if (!chunk) {
            if (in_speech) ++quiet;
        } else {
            if (in_speech) ++quiet;
            float peak = 0;
            for (float s : *chunk) peak = std::fabs(s) > peak ? std::fabs(s) : peak;  // NaN never counts
            buffer.insert(buffer.end(), chunk->begin(), chunk->end());
            if (peak > clip_speech_threshold) {
                // A loud chunk takes back the quiet step counted above, so short pauses do not add
                // up.
                quiet = 0;
                heard = true;
            }
        }
        if (heard) {
            // Both limits must be exceeded, not just reached: with a quiet limit of 3, the fourth
            // quiet step would end the clip. The size limit also cuts speech that has no pause;
            // the next loud chunk then opens a new clip.
            if (quiet > clip_quiet_limit || buffer.size() > clip_max_samples) {
                transcribe_clip_and_emit(context, buffer, sink.get(), seq);
                in_speech = false;
                quiet = 0;
            } else {
                in_speech = true;
            }
        } else if (buffer.size() > clip_preroll_limit) {
            // Keeps the last clip_preroll_keep samples, so that a soft word start before the first
            // loud chunk is still in the clip. The iterator arithmetic needs clip_preroll_keep to
            // be no larger than clip_preroll_limit.
            buffer.erase(buffer.begin(), buffer.end() - static_cast<std::ptrdiff_t>(clip_preroll_keep));
        }
    }
    // The recording ended in mid-speech, so the open clip is still transcribed. A buffer that
    // holds just pre-roll is dropped.
    if (in_speech) {
        set_worker_status(app, status, "transcribing");
        transcribe_clip_and_emit(context, buffer, sink.get(), seq);
    }
    if (sink) sink->finish();
    set_worker_status(app, status, "ready");
}

// ---- Streaming session ----------------------------------------------------------------------

void run_streaming_session(StreamingSession& s) {
    using namespace std::chrono;
    // A clock set in the session replaces the steady clock for the flush timing below.
    auto now = [&] { return s.now ? s.now() : steady_clock::now(); };
    auto inject = [&](const Result<>& outcome) {
        if (!outcome) report_inject_error(s.app, s.injection_error_reported, outcome.error());
    };
    uint64_t position = 0;
    uint64_t next_seq = 0;

    while (auto chunk = s.audio_chunks.recv()) {
        if (s.labels) s.labels->feed(*chunk);
        // Counted before the text is recorded, so that a text's span ends where the audio behind
        // it ends.
        position += chunk->size();
        auto fed = feed_stream(s.stream, chunk->data(), chunk->size());
        if (!fed) {
            // The engine's own words reach the page before the worker reports "ready" again.
            set_worker_status(s.app, s.worker_status, "error", fed.error());
            emit_stt_notice(s.app, fed.error());
            // Leaves the loop, not the function: the text held back is still emitted below, and
            // the labels are finished.
            break;
        }
        const bool eou = fed->end_of_utterance;
        // text_state carries what cannot be decided yet from one chunk to the next, so it must be
        // the same object for the whole stream.
        std::string cleaned = clean_stream_text(s.text_state, fed->text);
        std::string text;
        if (s.custom_words) {
            // The word stream can hold back the end of the text while a custom word may still be
            // completed. An utterance end or a long enough gap without text releases it.
            text = apply_custom_words_streaming(*s.custom_words, cleaned);
            bool flush = eou;
            if (!eou) {
                if (!cleaned.empty()) {
                    s.last_text_time = now();
                } else if (s.last_text_time) {
                    // This is checked when a chunk arrives, not by a timer. The gap is measured
                    // from the last chunk that had text.
                    auto t = now();
                    flush = t >= *s.last_text_time && t - *s.last_text_time >= custom_word_flush_after;
                }
            }
            if (flush) {
                text += flush_custom_words(*s.custom_words);
                // Without a time there is nothing to measure, so continued silence does not flush
                // again until new text has come.
                s.last_text_time.reset();
            }
        } else {
            text = std::move(cleaned);
        }

        if (s.dictation_sink) {
            Result<> injected;
            if (!text.empty()) injected = s.dictation_sink->push_text(text);
            // The flush runs even after a failed push; the push's error is then the one reported.
            if (eou) keep_first_error(injected, s.dictation_sink->flush());
            inject(injected);
        }
        // An utterance end without text is still announced, with the next number but without using
        // it up. After texts 0 and 1, an empty end carries 2, and so does the text that follows.
        if (!text.empty() || eou) {
            const bool has_text = !text.empty();
            emit_text(s.app, std::move(text), eou, next_seq);
            if (has_text) {
                // Recorded before utterance_ended, which moves the start of the next span to this
                // position. In the opposite order this text's span would start at its own end and
                // hold no audio.
                if (s.labels) s.labels->text_emitted(next_seq, position);
                ++next_seq;
            }
            if (eou && s.labels) s.labels->utterance_ended(position);
        }
        // Polled after the text went out, so a label does not reach the page before its line.
        if (s.labels) s.labels->poll();
    }

    // The end: finalize once, then the text the state still holds back.
    std::string tail;
    // A stream that is already finalized is not finalized again. If finalizing fails, the tail is
    // simply empty and the held-back text still follows.
    if (!s.stream.finalized) {
        if (auto last = finalize_stream(s.stream)) tail = std::move(*last);
    }
    tail = clean_stream_text(s.text_state, tail);
    // No more audio can complete what is pending, so it is taken as it stands, without engine
    // tags. This has to follow the cleaning above, which may use up or add to it.
    std::string unfinished = strip_engine_tags(std::exchange(s.text_state.pending, {}));
    join_stream_spaces(s.text_state, unfinished);
    tail += unfinished;
    if (s.custom_words) {
        tail = apply_custom_words_streaming(*s.custom_words, tail);
        // The tail passes through the word stream first and the flush comes after it, which keeps
        // the words in order.
        tail += flush_custom_words(*s.custom_words);
    }
    if (s.dictation_sink) {
        Result<> injected;
        if (!tail.empty()) injected = s.dictation_sink->push_text(tail);
        // Flushed even without a tail, so text pushed earlier is not left waiting in the sink.
        keep_first_error(injected, s.dictation_sink->flush());
        inject(injected);
    }
    if (!tail.empty()) {
        // Sent without the end flag, since the recording stopped before the engine reported an
        // utterance end.
        emit_text(s.app, std::move(tail), false, next_seq);
        if (s.labels) s.labels->text_emitted(next_seq, position);
    }
    // Comes after the last span is recorded, so that this text gets its label too. It may rethrow
    // an exception from the label threads, which guarded then handles.
    if (s.labels) s.labels->finish();
}

// ---- VibeVoice results -----------------------------------------------------------------------

bool handle_vibevoice_result(VibeVoiceLiveContext& context, const TranscriptSegment& segment) {
    (void)emit_event(context.app, "stt:vibevoice",
                     {{"chunk", transcript_segment_to_json(segment)}, {"sessionId", context.session_id}});
    // The page gets partial segments as well; text is injected just for final ones, so a passage
    // is not typed while it is still partial.
    if (segment.partial || !context.sink) return true;
    std::string text;
    for (const TranscriptTurn& turn : segment.turns) text += turn.text;
    Result<> injected = context.sink->push_text(text);
    if (injected) injected = context.sink->flush();
    // An injection failure does not stop the session; the segment has already reached the page.
    if (!injected) report_inject_error(context.app, context.injection_error_reported, injected.error());
    return true;
}

bool emit_file_vibevoice(EventTarget& app, uint64_t id, const TranscriptSegment& segment) {
    (void)emit_event(app, "file:vibevoice", {{"chunk", transcript_segment_to_json(segment)}, {"id", id}});
    return true;
}

// Read from the settings at the start of each session or file, so changed words apply without
// loading the engine again. The words "alpha" and "beta" give "alpha,beta"; no setting gives an
// empty string.
std::string vibevoice_custom_words() {
    const auto words = read_settings_file().customWords.value_or(std::vector<std::string>{});
    std::string joined;
    for (size_t i = 0; i < words.size(); ++i) joined += (i ? "," : "") + words[i];
    return joined;
}

// ---- File transcription ---------------------------------------------------------------------

namespace {

nlohmann::json time_json(float seconds) {
    // JSON has no NaN or infinity, so such a time becomes null.
    if (!std::isfinite(seconds)) return nullptr;
    return static_cast<double>(seconds);
}

// Labels are an extra to the transcript: when the labelling or the matching to words fails,
// `result` stays as it was and the file still succeeds.
void add_speaker_labels(SpeakerLabeler* labeler, std::string& result, std::span<const float> samples_16k) {
    if (!labeler) return;
    auto segments = labeler->diarize_clip(samples_16k);
    if (!segments) {
        diagf("diar", "file labels failed: {}", segments.error());
        return;
    }
    if (auto labelled = assign_word_speakers(result, *segments)) result = std::move(*labelled);
}

// Leaves the result untouched when there are no custom words or when it could not be rewritten.
void add_custom_words(const std::optional<std::vector<std::string>>& custom_words, std::string& result) {
    if (!custom_words) return;
    if (auto rewritten = apply_custom_words_to_result(result, CustomWords(*custom_words))) result = std::move(*rewritten);
}

Result<std::string> transcribe_with_library(const EngineModel& model, SpeakerLabeler* labeler,
                                            const TranscribeFile& request) {
    // The limit goes to the decoder, so an overlong file fails with clip_too_long_text before the
    // engine sees it.
    auto decoded = decode_audio_file(request.path, {max_samples_per_call, clip_too_long_text});
    if (!decoded) return fail(decoded.error());
    // The engine takes the file at its own rate.
    auto result = transcribe_clip_json(model, decoded->samples.data(), decoded->samples.size(),
                                       static_cast<int32_t>(decoded->sample_rate), request.language);
    if (!result) return fail(result.error());
    // Checked here as well, to spare the resampling when there is no labeller. The samples are
    // moved out, so this must stay after the transcription.
    if (labeler) add_speaker_labels(labeler, *result, resample_to_16k(std::move(decoded->samples), decoded->sample_rate));
    // Custom words come after the labels, so speakers are matched to the words as the engine wrote
    // them.
    add_custom_words(request.custom_words, *result);
    return result;
}

Result<std::string> transcribe_with_whisper(const WhisperEngine& engine, SpeakerLabeler* labeler,
                                            const TranscribeFile& request) {
    // Resampled buffer by buffer: only the 16 kHz copy of a long file is held.
    auto samples = decode_audio_16k(request.path, {whisper_max_samples, whisper_too_long_text});
    if (!samples) return fail(samples.error());
    auto transcript = whisper_transcribe(engine, samples->data(), samples->size(), request.language, true);
    if (!transcript) return fail(transcript.error());
    std::string result = whisper_result_json(*transcript);
    // The samples are at 16 kHz already and serve the labeller as they are.
    add_speaker_labels(labeler, result, *samples);
    add_custom_words(request.custom_words, result);
    return result;
}

// One clip of the final segments, like every engine's result; `consumed` is the audio the
// session has stepped through (samples at 24000 Hz).
std::string vibevoice_result_json(const std::vector<TranscriptSegment>& finals, uint64_t consumed) {
    std::string text;
    nlohmann::json chunks = nlohmann::json::array();
    for (const TranscriptSegment& segment : finals) {
        for (const TranscriptTurn& turn : segment.turns) text += turn.text;
        chunks.push_back(transcript_segment_to_json(segment));
    }
    // Samples become seconds: 48000 samples at 24000 Hz give 2.0.
    const double duration = double(consumed) / vibevoice::sample_rate;
    nlohmann::json clip = {{"chunks", std::move(chunks)},
                           {"duration", std::isfinite(duration) ? nlohmann::json(duration) : nlohmann::json(nullptr)},
                           {"model", "vibevoice"},
                           {"text", std::move(text)},
                           {"timingQuality", "chunk"}};
    // Text with invalid UTF-8 would make dump throw by default; the handler writes a replacement
    // character in its place.
    return nlohmann::json::array({std::move(clip)}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "m:ss", or "h:mm:ss" from an hour on.
std::string clock_text(uint64_t seconds) {
    // 3725 seconds give "1:02:05" and 65 seconds give "1:05".
    if (seconds >= 3600) return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

// Decodes the file packet by packet into the session; the result keeps the final segments.
// A failure after some windows have finished keeps them: the result holds what was
// transcribed, and its error says up to where and why the rest was not.
FileResultPayload transcribe_with_vibevoice(EventTarget& app, VibeVoiceSession& session, const TranscribeFile& request) {
    if (auto r = set_custom_words(session, vibevoice_custom_words()); !r) return {request.id, false, std::nullopt, r.error()};
    std::vector<TranscriptSegment> finals;
    // The callback passes each segment on to the page and keeps the final ones in `finals`, which
    // therefore has to outlive the feeding below.
    const SegmentCallback on_segment = collect_final_segments(
        [&app, id = request.id](const TranscriptSegment& segment) { return emit_file_vibevoice(app, id, segment); },
        finals);
    // A lambda, so that each failure in it arrives at one place, where the segments finished so
    // far decide what becomes of it.
    Result<> fed = [&]() -> Result<> {
        VibeVoiceFileFeed feed(session, on_segment);
        auto decoded = decode_audio_stream(request.path, [&feed](std::span<const float> mono, uint32_t rate) {
            return feed_vibevoice_packet(feed, mono, rate);
        });
        if (!decoded) return fail(decoded.error());
        // After the end of the file a last step runs on what remains, unless the session has
        // finished already. The flag is set only if that step succeeds.
        if (!session.finished) {
            if (auto r = vibevoice_step(session, true, on_segment); !r) return r;
            session.finished = true;
        }
        return {};
    }();
    // With nothing transcribed the job simply fails. Otherwise the payload is a success that also
    // carries an error: after 1560000 samples it says "Transcribed up to 1:05".
    if (!fed && finals.empty()) return {request.id, false, std::nullopt, fed.error()};
    FileResultPayload payload{request.id, true, vibevoice_result_json(finals, session.total_samples), std::nullopt};
    if (!fed)
        payload.error = fmt::format("Transcribed up to {}. The rest of the file was not transcribed: {}",
                                    clock_text(session.total_samples / vibevoice::sample_rate), fed.error());
    return payload;
}

}  // namespace

std::string whisper_result_json(const WhisperResult& result) {
    nlohmann::json words = nlohmann::json::array();
    for (const WhisperPiece& piece : result.pieces)
        words.push_back({{"w", piece.text}, {"start", time_json(piece.start)}, {"end", time_json(piece.end)}});
    // An array with a single clip that holds the text and its timed words; the labels and custom
    // words are applied to this JSON afterwards.
    nlohmann::json clips = nlohmann::json::array({{{"text", result.text}, {"words", std::move(words)}}});
    return clips.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Runs one file job on the loaded engine and sends its result under the request's id. An exception
// before the result leaves this function without one; guarded then sends the failure and the
// engine is loaded again.
void transcribe_file_job(EventTarget& app, WorkerStatus& status, SpeechEngine& engine, SpeakerLabelerCache& labelers,
                         const TranscribeFile& request) {
    const bool vibevoice = std::holds_alternative<VibeVoiceEngine>(engine);
    // VibeVoice files are not diarized here, so no speaker model is loaded for them.
    SpeakerLabeler* labeler = vibevoice ? nullptr : labelers.ensure(request.speaker_model);
    (void)emit_event(app, "file:start", nlohmann::json{{"id", request.id}});
    set_worker_status(app, status, "transcribing");

    FileResultPayload payload;
    if (vibevoice) {
        payload = transcribe_with_vibevoice(app, *std::get<VibeVoiceEngine>(engine).session, request);
    } else {
        Result<std::string> result = std::holds_alternative<EngineModel>(engine)
                                         ? transcribe_with_library(std::get<EngineModel>(engine), labeler, request)
                                         : transcribe_with_whisper(std::get<WhisperEngine>(engine), labeler, request);
        payload = {request.id, bool(result), std::nullopt, std::nullopt};
        if (result) payload.json = std::move(*result);
        else payload.error = std::move(result.error());
    }
    (void)emit_file_result(app, payload);
    set_worker_status(app, status, "ready");
}

// ---- The inference worker -------------------------------------------------------------------

namespace {

WorkerServices with_defaults(WorkerServices services) {
    // The default labels files but not live sessions; those need a factory whose labeller returns
    // session labels.
    if (!services.make_speaker_labeler) services.make_speaker_labeler = make_file_speaker_labeler;
    return services;
}

// Holds the worker's state, which one thread drives through run. engine_ has a value for as long
// as ready_loop takes requests, and library_ and model_ name what the next load opens. They must
// match the engine in use, because recovery after an exception loads by these names.
class InferenceWorker {
public:
    InferenceWorker(EventTarget& app, std::string library, std::string model, std::optional<std::string> fallback,
                    Receiver<WorkerRequest> requests, std::shared_ptr<WorkerStatus> status,
                    std::shared_ptr<LiveAllowedFlag> live_allowed, WorkerServices services)
        : app_(app),
          library_(std::move(library)),
          model_(std::move(model)),
          fallback_(std::move(fallback)),
          requests_(std::move(requests)),
          status_(std::move(status)),
          live_allowed_(std::move(live_allowed)),
          services_(with_defaults(std::move(services))),
          labelers_(services_.make_speaker_labeler) {}

    // Alternates between a load and a serving loop until the request channel closes. Either loop
    // returns true to ask for another load.
    void run() {
        for (;;) {
            bool loaded = load_phase();
            // A reload that asked for its outcome hears it once the state says it too.
            (void)reload_reply_.send(loaded ? Result<>{} : Result<>(fail(degraded_error_.value_or(""))));
            // Dropped after the answer, so a later load that nobody asked for, such as one after
            // an exception, does not answer again.
            reload_reply_.reset();
            bool go_on = loaded ? ready_loop() : degraded_loop();
            if (!go_on) break;
        }
        // Shutdown: the engines and the labeller go with the worker.
        engine_.reset();
        preloaded_.reset();
        labelers_.clear();
    }

private:
    void set_status(std::string_view state, std::optional<std::string> message = std::nullopt) {
        set_worker_status(app_, *status_, state, std::move(message));
    }

    // A model or library file is outside input: an exception while loading it is its error text,
    // and the worker goes on (degraded, or with the engine it had). `library_failed` tells
    // whether the engine library itself did not open.
    Result<SpeechEngine> load(const std::string& library, const std::string& model, bool& library_failed) {
        library_failed = false;
        // A NUL would end the name early at the system call: such a path names no file.
        if (model.find('\0') != std::string::npos) return fail("file not found: " + model);
        try {
            // A loader from the services replaces the built-in one; library_failed then stays
            // false.
            if (services_.load_engine) return services_.load_engine(library, model);
            EngineLoadOptions options;
            options.events = &app_;
            options.library_failed = &library_failed;
            return load_speech_engine(library, model, options);
        } catch (const std::bad_alloc&) {
            // std::bad_alloc derives from std::exception, so it is caught first to get its own
            // text.
            return fail("Could not load the speech model: not enough memory");
        } catch (const std::exception& e) {
            return fail(std::string("Could not load the speech model: ") + e.what());
        } catch (...) {
            return fail("Could not load the speech model: unknown error");
        }
    }

    void install(SpeechEngine engine) {
        // The new engine is already loaded here, so in a model switch both are in memory up to
        // this reset.
        engine_.reset();
        engine_.emplace(std::move(engine));
    }

    // Records why no engine is loaded, then reports it as the status.
    void enter_error(const std::string& text, bool library_failed) {
        // Recorded before the status event, so that a listener reacting to "error" can already
        // read the reason.
        set_load_failure(*status_, EngineLoadFailure{text, library_failed});
        set_status("error", text);
    }

    // True with an engine loaded, false after entering the degraded state.
    bool load_phase() {
        for (;;) {
            set_status("loading");
            bool library_failed = false;
            // An engine loaded by a switch in the degraded state is taken over instead of being
            // loaded twice. It is used once and cleared on the next line.
            Result<SpeechEngine> loaded =
                preloaded_ ? Result<SpeechEngine>(std::move(*preloaded_)) : load(library_, model_, library_failed);
            preloaded_.reset();
            if (loaded) {
                set_load_failure(*status_, std::nullopt);
                install(std::move(*loaded));
                // VibeVoice jobs use no labeller, so a cached one would only hold memory.
                if (std::holds_alternative<VibeVoiceEngine>(*engine_)) labelers_.clear();
                // Stored before "ready" is reported, so the flag matches the new engine when the
                // page reacts.
                live_allowed_->store(live_allowed(*engine_));
                set_status("ready");
                return true;
            }
            // Another engine library is tried only for models that are neither Whisper models nor
            // a VibeVoice manifest.
            if (!is_whisper_model(model_) && !is_vibevoice_manifest(model_) && fallback_) {
                std::string fallback = std::move(*fallback_);
                fallback_.reset();  // used up, whether or not it is tried
                // The same library would just be loaded again, so an equal path goes straight to
                // the error.
                if (fs::path(fallback) != fs::path(library_)) {
                    diagf("stt", "engine {} failed ({}); falling back to {}", library_, loaded.error(), fallback);
                    library_ = std::move(fallback);
                    continue;
                }
            }
            // Kept to answer the requests that arrive while no engine is loaded, and the reload
            // that led here.
            degraded_error_ = loaded.error();
            enter_error(loaded.error(), library_failed);
            return false;
        }
    }

    // Serves requests with an engine loaded; true when the engine must be loaded again, false
    // when the channel has closed.
    bool ready_loop() {
        while (auto request = requests_.recv()) {
            if (auto* session = std::get_if<StartSession>(&*request)) {
                // The session is moved in by value, so its audio receiver is destroyed however the
                // body ends, and the capture then finds the channel closed.
                if (!guarded("live session", [&] { live_session(std::move(*session)); })) return true;
            } else if (auto* file = std::get_if<TranscribeFile>(&*request)) {
                TranscribeFile job = std::move(*file);
                if (!guarded("file transcription", [&] {
                        transcribe_file_job(app_, *status_, *engine_, labelers_, job);
                    }, job.id))
                    return true;
            } else if (auto* reload = std::get_if<ReloadEngine>(&*request)) {
                take_reload(*reload);
                // Released before the load, so the old and the new engine are not in memory
                // together. The price is that a failed reload leaves no engine, unlike a failed
                // switch.
                engine_.reset();
                return true;
            } else if (auto* change = std::get_if<SwitchModel>(&*request)) {
                switch_model(*change);
            }
        }
        // The channel has closed, so the worker shuts down.
        return false;
    }

    void take_reload(ReloadEngine& request) {
        library_ = std::move(request.library);
        model_ = std::move(request.model);
        // Held until the load is over; run then sends the outcome.
        reload_reply_ = std::move(request.reply);
    }

    // Loads the new model beside the old one and replaces the old one only on success. A failure
    // is answered with its text, and the worker goes on with the engine and the names it had.
    void switch_model(SwitchModel& request) {
        set_status("loading");
        bool library_failed = false;
        auto loaded = load(request.library, request.model, library_failed);
        if (!loaded) {
            (void)request.reply.send(fail(loaded.error()));
            set_status("ready");
            return;
        }
        install(std::move(*loaded));
        // The names change only once the engine has: live_session looks the model up by its file
        // name, and a reload after an exception opens these paths.
        library_ = std::move(request.library);
        model_ = std::move(request.model);
        labelers_.clear();
        live_allowed_->store(live_allowed(*engine_));
        (void)request.reply.send(Result<>{});
        set_status("ready");
    }

    // Serves requests without an engine; true when a load is to be tried again.
    bool degraded_loop() {
        while (auto request = requests_.recv()) {
            const std::string error = degraded_error_.value_or("");
            if (std::holds_alternative<StartSession>(*request)) {
                set_status("error", error);  // dropping the audio receiver stops the capture
            } else if (auto* file = std::get_if<TranscribeFile>(&*request)) {
                (void)emit_file_result(app_, {file->id, false, std::nullopt, "engine not loaded: " + error});
            } else if (auto* reload = std::get_if<ReloadEngine>(&*request)) {
                take_reload(*reload);
                degraded_error_.reset();
                return true;
            } else if (auto* change = std::get_if<SwitchModel>(&*request)) {
                set_status("loading");
                bool library_failed = false;
                auto loaded = load(change->library, change->model, library_failed);
                if (!loaded) {
                    enter_error(loaded.error(), library_failed);
                    (void)change->reply.send(fail(loaded.error()));
                    // The worker stays degraded and waits for the next request.
                    continue;
                }
                library_ = std::move(change->library);
                model_ = std::move(change->model);
                // Handed to load_phase, which installs it and sets the flag and the status in the
                // same way as after a normal load.
                preloaded_.emplace(std::move(*loaded));
                (void)change->reply.send(Result<>{});
                degraded_error_.reset();
                return true;
            }
        }
        return false;
    }

    // Runs a session or file job; an exception leaving it is reported, the labeller shut down
    // and the engine released (false: load again).
    template <class Body>
    bool guarded(std::string_view label, Body&& body, std::optional<uint64_t> file_id = std::nullopt) {
        std::string message;
        try {
            body();
            return true;
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
            message = "unknown panic";
        }
        diagf("stt", "{} panicked: {}; reloading the engine", label, message);
        // A file job has to answer under its id or its requester would wait; a session has no id
        // here and gets a crash event and a notice.
        if (file_id) {
            (void)emit_file_result(app_, {*file_id, false, std::nullopt, std::string(file_crash_text)});
        } else {
            (void)emit_event(app_, "stt:session-crashed", nullptr);
            emit_stt_notice(app_, session_crash_notice);
        }
        labelers_.clear();
        // The state of the engine after an exception is unknown, so it is not used again;
        // ready_loop passes the false on as a request to load the same model.
        engine_.reset();
        return false;
    }

    // Picks the way of working by engine: clips for Whisper and for Parakeet GGUF models,
    // streaming for the library's other models, and window steps for VibeVoice.
    void live_session(StartSession request) {
        SpeechEngine& engine = *engine_;
        if (auto* model = std::get_if<EngineModel>(&engine)) {
            // The model kind comes from the file name in model_, not from the engine, so the two
            // have to belong together.
            const OtherModel* other = find_other_model_by_file(fs::path(model_).filename().string());
            if (other && other->engine == SpeechEngineKind::parakeet_gguf) {
                run_dictation(app_, *status_, engine_clip_transcriber(*model, request.language), std::move(request.audio),
                              request.dictation, std::move(request.custom_words), services_.start_dictation);
                return;
            }
            streaming_session(*model, request);
        } else if (auto* whisper = std::get_if<WhisperEngine>(&engine)) {
            if (!whisper->liveAllowed) {
                // Returning destroys the request and its audio receiver, which ends the capture.
                // The engine itself is fine, hence "ready" and no error.
                emit_stt_notice(app_, too_slow_notice);
                set_status("ready");
                return;
            }
            run_dictation(app_, *status_, whisper_clip_transcriber(*whisper, request.language), std::move(request.audio),
                          request.dictation, std::move(request.custom_words), services_.start_dictation);
        } else {
            vibevoice_session(std::get<VibeVoiceEngine>(engine), request);
        }
    }

    // Feeds the session's audio to the VibeVoice session until the capture closes the channel.
    // A failure stops it: notice, status "error" with its text, "stt:session-crashed", then
    // "ready": the engine stays loaded and serves the next session.
    void vibevoice_session(VibeVoiceEngine& engine, StartSession& request) {
        set_status("listening");
        // Declared outside the lambda, because the success path finishes the sink and the failure
        // path discards it.
        std::unique_ptr<DictationSink> sink;
        // Each failure returns from the lambda into the one error path below.
        Result<> outcome = [&]() -> Result<> {
            if (!engine.liveAllowed) return fail(std::string(vibevoice_too_slow_text));
            VibeVoiceSession& session = *engine.session;
            if (auto r = set_custom_words(session, vibevoice_custom_words()); !r) return r;
            if (request.dictation) {
                auto made = make_dictation_sink(services_.start_dictation, app_, *request.dictation);
                if (!made) return fail(made.error());
                sink = std::move(*made);
            }
            VibeVoiceLiveContext context{app_, request.session_id, sink.get(), false};
            const SegmentCallback on_segment = [&context](const TranscriptSegment& segment) {
                return handle_vibevoice_result(context, segment);
            };
            while (auto chunk = request.audio.recv()) {
                // Each chunk is checked before it is fed, so audio that does not pass never
                // reaches the session.
                if (auto r = check_vibevoice_audio(session, *chunk); !r) return r;
                if (auto r = feed_vibevoice_samples(session, *chunk, on_segment); !r) return r;
            }
            request.audio.close();
            // Audio that has not been stepped through yet is handled by a last step, as at the end
            // of a file.
            if (!session.finished) {
                if (auto r = vibevoice_step(session, true, on_segment); !r) return r;
                session.finished = true;
            }
            return {};
        }();
        if (!outcome) {
            // The request belongs to the caller and is still alive, so the channel is closed here
            // to stop the capture at once.
            request.audio.close();
            sink.reset();  // without the last injection
            emit_stt_notice(app_, outcome.error());
            set_status("error", outcome.error());
            (void)emit_event(app_, "stt:session-crashed", nullptr);
            set_status("ready");
            return;
        }
        // Finished before the event, so the injection is over when the page hears that the session
        // has ended.
        if (sink) sink->finish();
        (void)emit_event(app_, "vibevoice:finished", {{"sessionId", request.session_id}});
        sink.reset();
        set_status("ready");
    }

    void streaming_session(const EngineModel& model, StartSession& request) {
        // Null when no speaker model is chosen or none could be made; the session then runs
        // without labels. The cache is not touched during the session, so the pointer stays valid.
        SpeakerLabeler* labeler = labelers_.ensure(request.speaker_model);
        auto stream = begin_stream(model, request.language);
        if (!stream) {
            refuse_session(app_, *status_, stream.error());
            return;
        }
        std::unique_ptr<DictationSink> sink;
        if (request.dictation) {
            auto made = make_dictation_sink(services_.start_dictation, app_, *request.dictation);
            // Refused before "listening" is reported. Returning also drops the stream that was
            // just begun.
            if (!made) {
                refuse_session(app_, *status_, made.error());
                return;
            }
            sink = std::move(*made);
        }
        StreamTextState text_state;
        std::optional<CustomWordStream> words;
        if (request.custom_words) words.emplace(std::move(*request.custom_words));
        std::optional<std::chrono::steady_clock::time_point> last_text_time;
        bool injection_error_reported = false;
        set_status("listening");
        // Started once nothing can refuse the session any more. The labels borrow the labeller and
        // are destroyed with this frame, before the cache can replace it.
        std::unique_ptr<SessionSpeakerLabels> labels = labeler ? labeler->start_session(app_) : nullptr;
        // The session refers to the locals above, so they must outlive the run. The empty last
        // member leaves the clock unset, which selects the steady clock.
        StreamingSession session{app_,        request.audio,           *stream,     text_state,
                                 words ? &*words : nullptr, last_text_time, sink.get(), injection_error_reported,
                                 *status_,    labels.get(),            {}};
        run_streaming_session(session);
        if (sink) sink->finish();
        set_status("ready");
    }

    EventTarget& app_;
    std::string library_;
    std::string model_;
    // Used up by the first load failure that could use it; later failures go straight to the
    // degraded state.
    std::optional<std::string> fallback_;
    Receiver<WorkerRequest> requests_;
    std::shared_ptr<WorkerStatus> status_;
    std::shared_ptr<LiveAllowedFlag> live_allowed_;
    // Must be declared before labelers_, which is built from its factory: members are initialised
    // in the order of declaration.
    WorkerServices services_;
    std::optional<SpeechEngine> engine_;
    // Has a value only between a successful switch in the degraded state and the load phase that
    // follows it.
    std::optional<SpeechEngine> preloaded_;
    SpeakerLabelerCache labelers_;
    std::optional<std::string> degraded_error_;
    // The answer owed to the ReloadEngine being served, if it asked for one.
    Sender<Result<>> reload_reply_;
};

}  // namespace

// Blocks until the request channel closes. The engines are loaded, used and released on the
// calling thread, and `app` must outlive the call.
void inference_worker_loop(EventTarget& app, std::string library, std::string model,
                           std::optional<std::string> fallback_library, Receiver<WorkerRequest> requests,
                           std::shared_ptr<WorkerStatus> status, std::shared_ptr<LiveAllowedFlag> live_allowed,
                           WorkerServices services) {
    InferenceWorker worker(app, std::move(library), std::move(model), std::move(fallback_library), std::move(requests),
                           std::move(status), std::move(live_allowed), std::move(services));
    worker.run();
}

}  // namespace vl
