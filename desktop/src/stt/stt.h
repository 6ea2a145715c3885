// Transcription sessions: the inference worker, the one thread that owns the loaded speech
// engine and serves live sessions, file transcriptions, reloads and model switches one at a
// time; the hand-off of captured audio to it; clip-mode and streaming live sessions; and the
// file transcription job.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/channel.h"
#include "common/result.h"
#include "core/events.h"
#include "diarization/model_choice.h"
#include "platform/event_target.h"
#include "stt/engines.h"
#include "stt/words.h"
#include "vibevoice/transcript_segment.h"

namespace vl {

// ---- Shared records -------------------------------------------------------------------------

// 160 ms of mono samples at the session's rate; only the last chunk of a capture is shorter.
using AudioChunk = std::vector<float>;

// Why the worker has no engine: the load's error text, and whether the engine library itself did
// not open (a missing, broken or too old file), in which case no model is to blame.
struct EngineLoadFailure {
    std::string text;
    bool library = false;
};

// The worker's state, shared with the application state. Only set_worker_status writes it; the
// worker records why it has no engine before it reports "error".
class WorkerStatus {
public:
    StatusPayload get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    // Set while no engine is loaded because its load failed.
    std::optional<EngineLoadFailure> load_failure() const {
        std::lock_guard lock(mutex_);
        return load_failure_;
    }

private:
    friend void set_worker_status(EventTarget&, WorkerStatus&, std::string_view, std::optional<std::string>);
    friend void set_load_failure(WorkerStatus&, std::optional<EngineLoadFailure>);
    mutable std::mutex mutex_;
    StatusPayload value_{"loading", std::nullopt};
    std::optional<EngineLoadFailure> load_failure_;
};

// Replaces state and message under the lock, then emits "stt:status" {state, message}; a
// failed emission is ignored. `message` goes only with "error".
void set_worker_status(EventTarget& app, WorkerStatus& status, std::string_view state,
                       std::optional<std::string> message = std::nullopt);

// Records why no engine is loaded (none: one is).
void set_load_failure(WorkerStatus& status, std::optional<EngineLoadFailure> failure);

// Whether the loaded engine may caption live; written by the worker after every load.
using LiveAllowedFlag = std::atomic<bool>;

// ---- Dictation ------------------------------------------------------------------------------

struct DictationOptions {
    bool use_paste = false;
    std::optional<std::string> target_lang;  // a translated dictation
};

// Where dictated text goes (typed or pasted directly, or through the translation thread).
// Supplied by the dictation area; destroying a sink releases it without the last injection.
class DictationSink {
public:
    virtual ~DictationSink() = default;
    // Newly recognised text.
    virtual Result<> push_text(std::string_view text) = 0;
    // The end of an utterance.
    virtual Result<> flush() = 0;
    // The end of the dictation: the last injection, or waiting for the translations. Reports
    // its own failures.
    virtual void finish() = 0;
};

// Builds the sink of a dictation (start_dictation_translation), or the error text.
using DictationStarter =
    std::function<Result<std::unique_ptr<DictationSink>>(EventTarget& app, const DictationOptions& options)>;

// ---- Speaker labels -------------------------------------------------------------------------

// Which speaker model a session or file job uses.
using SpeakerModelChoice = diar::SpeakerModelChoice;

// The speaker labels of one live session: fed with copies of the audio, told where each text
// and utterance end fell, it sends "stt:speaker" once the labels cover a text.
class SessionSpeakerLabels {
public:
    virtual ~SessionSpeakerLabels() = default;
    virtual void feed(const AudioChunk& chunk) = 0;
    // A non-empty "stt:text" with this seq went out when `position` samples had been received.
    virtual void text_emitted(uint64_t seq, uint64_t position) = 0;
    virtual void utterance_ended(uint64_t position) = 0;
    // Applies the updates that have arrived, without waiting.
    virtual void poll() = 0;
    // The end of the audio: waits for the labeller, labels every text still waiting and
    // joins its threads; a failure of theirs is thrown again here.
    virtual void finish() = 0;
};

// A prepared speaker labeller (the speaker worker or the in-process model); destroying it
// shuts it down.
class SpeakerLabeler {
public:
    virtual ~SpeakerLabeler() = default;
    // Segments for a whole file at 16000 Hz, or the error text.
    virtual Result<std::vector<SpeakerSegment>> diarize_clip(std::span<const float> samples) = 0;
    // The labels of a live session, which emits "stt:speaker" through `app`.
    virtual std::unique_ptr<SessionSpeakerLabels> start_session(EventTarget& app) = 0;
    // False once it cannot serve again (a speaker worker whose pipes failed): the cache then
    // replaces it even for the same choice.
    virtual bool reusable() const { return true; }
};

// Makes the labeller for a choice other than none; nothing when it cannot start (it reports
// that itself).
using SpeakerLabelerFactory = std::function<std::unique_ptr<SpeakerLabeler>(const SpeakerModelChoice&)>;

// The speaker model's labeller (diar::make_speaker_labeler) for file jobs; live sessions get no
// labels from it yet (start_session answers nothing).
std::unique_ptr<SpeakerLabeler> make_file_speaker_labeler(const SpeakerModelChoice& choice);

// The labeller last made and the choice it was made for, kept between sessions.
class SpeakerLabelerCache {
public:
    explicit SpeakerLabelerCache(SpeakerLabelerFactory make = {}) : make_(std::move(make)) {}
    // None for the choice none (the cache stays); the cached labeller for the same choice;
    // otherwise a new one replaces it.
    SpeakerLabeler* ensure(const SpeakerModelChoice& choice);
    // Shuts the cached labeller down.
    void clear();

private:
    SpeakerLabelerFactory make_;
    std::unique_ptr<SpeakerLabeler> labeler_;
    SpeakerModelChoice choice_;
};

// ---- Worker requests ------------------------------------------------------------------------

struct StartSession {
    Receiver<AudioChunk> audio;  // the session ends when the capture side closes it
    std::optional<std::string> language;
    std::optional<std::vector<std::string>> custom_words;
    std::optional<DictationOptions> dictation;  // absent for a listen session
    SpeakerModelChoice speaker_model;
    uint64_t session_id = 0;
};

struct TranscribeFile {
    uint64_t id = 0;
    std::string path;
    std::optional<std::string> language;
    SpeakerModelChoice speaker_model;
    std::optional<std::vector<std::string>> custom_words;
};

struct ReloadEngine {
    std::string library;
    std::string model;
    // When given: ok once the engine is loaded and the worker ready, else the load's error text.
    Sender<Result<>> reply = {};
};

struct SwitchModel {
    std::string library;
    std::string model;
    Sender<Result<>> reply;  // one answer: ok or the load error text
};

// A named type rather than an alias, so that the shared state can declare it without this header.
struct WorkerRequest : std::variant<StartSession, TranscribeFile, ReloadEngine, SwitchModel> {
    using variant::variant;
};

// Waits, without a time limit, for the worker's answer to a SwitchModel.
Result<> wait_for_engine_load(Receiver<Result<>> reply);

// What the worker calls beyond the engines; set-up fills these in, tests replace them.
struct WorkerServices {
    // load_speech_engine when empty.
    std::function<Result<SpeechEngine>(const std::string& library, const std::string& model)> load_engine;
    // The dictation area's sink (set-up supplies it); a dictation answers
    // dictation_unavailable_text when empty.
    DictationStarter start_dictation;
    // make_file_speaker_labeler when empty.
    SpeakerLabelerFactory make_speaker_labeler;
};

inline constexpr std::string_view dictation_unavailable_text = "dictation is not available";
inline constexpr std::string_view vibevoice_too_slow_text =
    "VibeVoice is too slow for live captions on this computer. Use it for files, or choose another speech model.";
inline constexpr std::string_view session_crash_notice =
    "The speech engine stopped unexpectedly and was restarted. Start listening again to continue.";
inline constexpr std::string_view file_crash_text =
    "The speech engine stopped unexpectedly on this file and was restarted. Try the file again, or a different "
    "copy of it.";
inline constexpr std::string_view too_slow_notice =
    "This model is too slow for live captions on this computer. You can still transcribe files.";

// The inference worker's thread body; returns when every request sender is gone. The paths
// are display texts; `fallback_library` is the application's own copy of the engine library,
// tried once when an engine-library model fails to load.
void inference_worker_loop(EventTarget& app, std::string library, std::string model,
                           std::optional<std::string> fallback_library, Receiver<WorkerRequest> requests,
                           std::shared_ptr<WorkerStatus> status, std::shared_ptr<LiveAllowedFlag> live_allowed,
                           WorkerServices services = {});

// The transcribe_file command, after the caller has taken the settings: speaker labels only
// when `speaker_labels` is on and the model is not the VibeVoice pack (then
// `resolve_speaker_model` chooses), the custom words as clean_custom_words left them. Queues
// the file and answers at once; "inference worker is not running" when the worker has ended.
Result<> transcribe_file_command(Sender<WorkerRequest>& worker, uint64_t id, std::string path,
                                 std::optional<std::string> language, const std::string& model_path,
                                 bool speaker_labels, const std::function<SpeakerModelChoice()>& resolve_speaker_model,
                                 std::optional<std::vector<std::string>> custom_words);

// ---- Capture hand-off -----------------------------------------------------------------------

inline constexpr size_t vibevoice_audio_backlog = 64;  // chunks, 10.24 s

// The capture side of a session's audio channel: unbounded, or bounded for VibeVoice.
class AudioChunkSender {
public:
    AudioChunkSender() = default;
    AudioChunkSender(Sender<AudioChunk> sender, bool bounded) : sender_(std::move(sender)), bounded_(bounded) {}
    bool bounded() const { return bounded_; }
    // Closes the channel for the worker (after what was sent).
    void reset() { sender_.reset(); }

private:
    friend Result<> send_capture_chunk(AudioChunkSender&, AudioChunk);
    Sender<AudioChunk> sender_;
    bool bounded_ = false;
};

struct AudioChannel {
    AudioChunkSender sender;
    Receiver<AudioChunk> receiver;
};
// Bounded to vibevoice_audio_backlog chunks when `bounded`, else unbounded.
AudioChannel make_audio_channel(bool bounded);

// Hands one chunk to the worker without waiting: "Speech worker stopped." when the worker has
// let go of the channel, the VibeVoice fell-behind text when a bounded channel is full.
Result<> send_capture_chunk(AudioChunkSender& sender, AudioChunk chunk);

inline constexpr std::string_view worker_stopped_text = "Speech worker stopped.";
inline constexpr std::string_view fell_behind_text =
    "VibeVoice fell behind the audio. Recording stopped. Choose a faster speech model for live captions.";

// The one-shot start answer of a capture thread: ok once the device runs, or the error text.
using CaptureStartReply = Sender<Result<>>;

// The recording of a session (run_capture bound to its device, stop flag, gate and rate):
// passes every chunk to `send_chunk`, stopping on its first error, and calls `started` once
// the device runs.
using CaptureRunner = std::function<Result<>(const std::function<Result<>(AudioChunk)>& send_chunk,
                                             const std::function<void()>& started)>;

// How a capture thread's recording ended.
enum class CaptureEnd { stopped, failed, ended_by_worker };

// The capture thread's body: runs the recording and releases the audio channel when it ends;
// an error goes out as "stt:notice", then "stt:session-crashed", then on the start reply. A
// worker that let go of the session while it still runs (`worker_running`) has told the user
// why itself: that end sends no notice and no crash, and the caller ends the session.
CaptureEnd capture_thread_main(EventTarget& app, AudioChunkSender audio, CaptureStartReply start_reply,
                               const CaptureRunner& run, const std::function<bool()>& worker_running = {});

// ---- Clip mode ------------------------------------------------------------------------------

// The text of one finished clip (mono, 16000 Hz), or the error text.
using ClipTranscriber = std::function<Result<std::string>(std::span<const float> samples)>;

// The clip transcriber of an engine-library model and of a Whisper engine; both keep
// references to the engine and the language, which must outlive them.
ClipTranscriber engine_clip_transcriber(const EngineModel& model, const std::optional<std::string>& language);
ClipTranscriber whisper_clip_transcriber(const WhisperEngine& engine, const std::optional<std::string>& language);

struct ClipContext {
    EventTarget& app;
    ClipTranscriber transcriber;
    const CustomWords* custom_words = nullptr;
    bool injection_error_reported = false;
};

// Transcribes the clip (emptying the buffer) and sends its trimmed, custom-worded text to the
// sink and as "stt:text" {text, eou true, seq}, then raises `seq`. A failed or empty clip sends
// nothing.
void transcribe_clip_and_emit(ClipContext& context, std::vector<float>& clip, DictationSink* sink, uint64_t& seq);

// Clip cutting of run_dictation.
inline constexpr float clip_speech_threshold = 0.02f;
inline constexpr int clip_quiet_limit = 7;           // the clip ends after 8 quiet chunks or waits
inline constexpr size_t clip_max_samples = 239999;   // ... or beyond 15 s
inline constexpr size_t clip_preroll_limit = 16000;  // before speech, more than 1 s buffered ...
inline constexpr size_t clip_preroll_keep = 8000;    // ... keeps the last 0.5 s
inline constexpr std::chrono::milliseconds clip_chunk_wait{160};

// The clip-mode live session on the worker thread: cuts the audio into clips at pauses and
// transcribes each; sets "listening", then "ready" at the end ("transcribing" before a last
// clip cut short by the end of the audio).
void run_dictation(EventTarget& app, WorkerStatus& status, const ClipTranscriber& transcriber,
                   Receiver<AudioChunk> audio, const std::optional<DictationOptions>& dictation,
                   std::optional<std::vector<std::string>> custom_words, const DictationStarter& start_dictation);

// ---- Streaming session ----------------------------------------------------------------------

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
inline constexpr std::chrono::milliseconds custom_word_flush_after{400};

// What a streaming session borrows from the worker for its duration.
struct StreamingSession {
    EventTarget& app;
    Receiver<AudioChunk>& audio_chunks;
    EngineStream& stream;
    StreamTextState& text_state;
    CustomWordStream* custom_words = nullptr;
    std::optional<std::chrono::steady_clock::time_point>& last_text_time;
    DictationSink* dictation_sink = nullptr;
    bool& injection_error_reported;
    WorkerStatus& worker_status;
    SessionSpeakerLabels* labels = nullptr;
    SteadyClock now;  // steady_clock::now when empty
};

// Feeds each chunk to the engine stream and emits its text as "stt:text" {text, eou, seq};
// at the end of the audio (or after an engine failure, reported as status "error") finalizes
// the stream once and sends the tail with eou false.
void run_streaming_session(StreamingSession& session);

// ---- VibeVoice results -----------------------------------------------------------------------

// What the segment callback of a live VibeVoice session reaches.
struct VibeVoiceLiveContext {
    EventTarget& app;
    uint64_t session_id = 0;
    DictationSink* sink = nullptr;   // a dictation's sink, if any
    bool injection_error_reported = false;
};

// Sends the segment as "stt:vibevoice" {chunk, sessionId}; a final one's turn texts, joined
// without labels, go to the dictation sink and are flushed. The session's first injection
// failure goes out as "inject:error". Always answers continue.
bool handle_vibevoice_result(VibeVoiceLiveContext& context, const TranscriptSegment& segment);

// Sends the segment of file job `id` as "file:vibevoice" {chunk, id}. Always answers continue.
bool emit_file_vibevoice(EventTarget& app, uint64_t id, const TranscriptSegment& segment);

// The settings file's custom words, joined with "," for the VibeVoice prompt.
std::string vibevoice_custom_words();

// ---- File transcription ---------------------------------------------------------------------

// One file on the loaded engine: "file:start", status "transcribing", exactly one
// "file:result" {id, ok, json, error}, status "ready". A VibeVoice file that fails after some
// windows have finished is ok with those windows, and its error says where it stopped and why.
void transcribe_file_job(EventTarget& app, WorkerStatus& status, SpeechEngine& engine, SpeakerLabelerCache& labelers,
                         const TranscribeFile& request);

// The result JSON of a Whisper transcription: [{"text", "words": [{"end", "start", "w"}]}],
// times widened from single precision, null when not finite.
std::string whisper_result_json(const WhisperResult& result);

}  // namespace vl
