// Speech output: the process-wide playback queue that the speak worker fills and an output
// stream drains, the output stream on the chosen device, and the worker's side of it (keeping
// one output open, queueing a sentence's samples, reporting how far playback has come).
//
// Threads: the speak worker opens and drops outputs, appends and reports progress; the output
// stream's own thread drains the queue; the stop path empties it. The queue's mutex is the only
// lock; counters and the microphone gate are atomics touched after it is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio-util/resample.h"
#include "audio/audio.h"
#include "common/result.h"
#include "platform/event_target.h"

namespace vl {

// ---- The playback queue ---------------------------------------------------------------------

// A first-in first-out ring of samples with a fixed capacity; grown only by replacing its
// storage (see SpeakPlayback), so that taking samples never allocates.
class SampleRing {
public:
    explicit SampleRing(size_t capacity) : buffer_(capacity) {}

    size_t size() const { return size_; }
    size_t capacity() const { return buffer_.size(); }
    bool empty() const { return size_ == 0; }

    // Takes the oldest sample; the ring must not be empty.
    float pop() {
        float x = buffer_[head_];
        if (++head_ == buffer_.size()) head_ = 0;
        --size_;
        return x;
    }
    // Appends; size() + samples.size() must not exceed capacity().
    void push(std::span<const float> samples);
    void clear() { head_ = size_ = 0; }
    // Moves the samples, in order, into `storage` (at least size() long), which becomes the
    // ring's storage; `storage` receives the old one.
    void replace_storage(std::vector<float>& storage);

private:
    std::vector<float> buffer_;
    size_t head_ = 0;
    size_t size_ = 0;
};

// The capture of a live session that speech must not reach: its device as the session names it
// (none: the default input).
struct GatedCapture {
    std::optional<std::string> device;
};

// One per process (in AppState), shared with every open output stream. `queued` and `played`
// count positions on one timeline of samples: a sentence appended when `queued` read q with n
// samples occupies q..q+n, and queued − played is the number of samples still waiting.
struct SpeakPlayback {
    explicit SpeakPlayback(std::shared_ptr<MicGate> gate);

    // The microphone gate of live sessions, raised by playback while `gate_on` is set.
    std::shared_ptr<MicGate> gate;
    // Mono samples at the open output's rate, volume applied, within -1..1.
    std::mutex queue_mutex;
    SampleRing queue;
    std::atomic<uint64_t> queued{0};      // samples ever appended
    std::atomic<uint64_t> played{0};      // samples ever taken by outputs or discarded
    std::atomic<uint64_t> generation{0};  // raised by every stop of spoken translation
    // Whether playback raises the gate (speech on this output can reach the session's capture).
    std::atomic<bool> gate_on{false};
    // What `gate_on` is decided from: the session's capture (none: no session uses the gate) and
    // the device speech plays on (none: the default output); `gate_inputs` counts their changes.
    std::mutex gate_mutex;
    std::optional<GatedCapture> gated_capture;
    std::optional<std::string> speech_device;
    uint64_t gate_inputs = 0;
};

// Sets the capture that speech must not reach, or none, and decides `gate_on` anew: on when
// speech on the output that plays can reach the capture; off, with the gate opened, otherwise.
void set_gated_capture(SpeakPlayback& playback, std::optional<GatedCapture> capture);
// Sets the device that speech plays on (none: the default output) and decides `gate_on` anew.
void set_speech_device(SpeakPlayback& playback, std::optional<std::string> device);

// A range of the `queued` timeline.
struct QueuedRange {
    uint64_t start = 0;
    uint64_t end = 0;
};

// Appends samples as they are, under the lock, and adds them to `queued`; their range. The ring
// grows outside the lock when it is too small. With `generation`, nothing is appended (none)
// when a stop has raised the generation past it: checked under the lock, so that samples never
// join the queue after a stop has emptied it.
std::optional<QueuedRange> append_to_speak_queue(SpeakPlayback& playback, std::span<const float> samples,
                                                 std::optional<uint64_t> generation = std::nullopt);

// Empties the queue, counting the discarded samples as played so that queued − played stays the
// number of samples waiting; returns how many were discarded. The stop of spoken translation.
uint64_t clear_speak_queue(SpeakPlayback& playback);

// The number of samples waiting, read under the lock.
size_t speak_queue_length(SpeakPlayback& playback);

// ---- Output devices and streams ---------------------------------------------------------------

// An output device as the backend lists it.
struct OutputDevice {
    std::string id;    // the backend's identifier
    std::string name;  // the name the user chooses it by; empty when it cannot be read
    uint32_t channels = 0;
    uint32_t rate = 0;
    std::string format;  // "F32", "I16", "U16", "I32"; other names are not played
};

struct OutputDeviceList {
    std::vector<OutputDevice> devices;          // in the backend's order
    std::optional<OutputDevice> default_device;  // none when there is no default output
};

// Polled while a backend waits for the sound server: true ends the wait with an error.
using GiveUp = std::function<bool()>;

// What a stream calls on its own thread: `fill` with a buffer of interleaved samples in the
// device's format (`bytes` long) to fill completely, `error` with the text of a stream error.
// `give_up` is polled, on the caller's thread, while the stream is being opened.
struct OutputCallbacks {
    std::function<void(void* data, size_t bytes)> fill;
    std::function<void(const std::string& error)> error;
    GiveUp give_up;
};

// A started stream; destroying it stops it and ends its thread.
class OutputStream {
public:
    virtual ~OutputStream() = default;
};

// The audio output library: PulseAudio in the application, a fake in tests.
class OutputBackend {
public:
    virtual ~OutputBackend() = default;
    // The output devices and the default one; the library's error text when it cannot list them
    // (or gives up, when `give_up` says so, or runs out of time, while it waits for the server).
    virtual Result<OutputDeviceList> output_devices(const GiveUp& give_up) = 0;
    // Builds and starts a stream on `device` with its channels, rate and format.
    virtual Result<std::unique_ptr<OutputStream>> start_stream(const OutputDevice& device,
                                                               OutputCallbacks callbacks) = 0;
};

// The PulseAudio backend: sinks by their descriptions, streams with about 40 ms of buffering;
// a server that does not answer within 5 s fails the call with "the sound server did not answer
// within 5 s".
OutputBackend& pulse_output_backend();

// The worker's conversion from a voice's sample rate to the output's.
struct SourceResampler {
    uint32_t source_rate = 0;
    LinearResampler state;
};

// An open output. Dropping it stops its stream; the queue, counters and gate stay as they are.
struct SpeakOutput {
    std::optional<SourceResampler> resampler;  // none until the first sentence is queued
    std::unique_ptr<OutputStream> stream;
    std::optional<std::string> device;  // the requested name; none for the default device
    // Set by the stream's error callback: the device or the server has gone, nothing plays.
    std::shared_ptr<std::atomic<bool>> lost = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<SpeakPlayback> playback;
    uint32_t device_rate = 0;
    float volume = 1.0f;
};

// Opens `device` (absent or empty: the default output device) and starts a stream that plays
// the queue on it, in the device's own channels, rate and sample format. Error texts: "no
// default output device", "output device not found: {}", "unsupported output sample format {}",
// or the library's text. A failure leaves nothing open. `give_up` ends a wait for the server.
Result<SpeakOutput> start_speak_output(OutputBackend& backend, std::shared_ptr<SpeakPlayback> playback,
                                       const std::optional<std::string>& device, float volume,
                                       const GiveUp& give_up = {});

// ---- The speak worker's output side ------------------------------------------------------------

// The output settings of one request: `device` none for the default output, `volume` 0..1.
struct SpeakOptions {
    std::optional<std::string> voice;
    std::optional<std::string> device;
    float volume = 1.0f;
};

// A queued sentence awaiting its "speaking" and "done" progress events.
struct PlayingSentence {
    uint64_t id = 0;
    uint64_t start = 0;  // its range on the `queued` timeline
    uint64_t end = 0;
    bool speaking_sent = false;
};

// What the speak worker keeps for output: the open output and the sentences in flight.
struct SpeakOutputState {
    explicit SpeakOutputState(std::shared_ptr<SpeakPlayback> playback, OutputBackend& backend = pulse_output_backend())
        : playback(std::move(playback)), backend(&backend) {}

    std::shared_ptr<SpeakPlayback> playback;
    OutputBackend* backend;
    std::optional<SpeakOutput> output;
    std::vector<PlayingSentence> in_flight;  // in queueing order
};

// Keeps `state.output` open for the options' device and volume: an open output stays when it
// has not been lost, its device is the same (both the default, or the same name) and the
// volumes differ by less than 0.001; otherwise it is dropped and a new one opened. A named device that fails to open gives
// the "stt:notice" "{error}. Spoken translation is using the default output device instead." and
// the default device is opened instead; the error of the last attempt is the result. With
// `generation`, a stop (a new generation) ends a wait for the sound server, with no fallback.
Result<> ensure_speak_output(SpeakOutputState& state, const SpeakOptions& options, EventTarget& events,
                             std::optional<uint64_t> generation = std::nullopt);

// What queue_for_playback queued: its range and the wall-clock time of queueing.
struct QueuedSentence {
    QueuedRange range;
    uint64_t first_audio_unix = 0;  // milliseconds since the Unix epoch, 0 before it
    bool stopped = false;           // a stop came first: nothing was queued
};

// Converts one sentence from `rate` to the output's rate (continuing the interpolation of the
// previous sentence at the same rate), applies the output's volume, and appends it to the
// queue, unless the playback's generation is no longer `generation` (see append_to_speak_queue).
// Needs an open output; a rate of 0 is refused. Samples that are not finite become 0.
Result<QueuedSentence> queue_for_playback(SpeakOutputState& state, std::span<const float> samples, uint32_t rate,
                                          std::optional<uint64_t> generation = std::nullopt);

// Sends "speak:progress" "speaking" for every sentence in flight that playback has reached and
// "done" (after "speaking" when not yet sent) for every one it has passed, removing those; an
// empty queue finishes all of them. A lost output is dropped first, with what it still had to
// play, so that its sentences finish and the next one opens a new output.
void update_speak_progress(SpeakOutputState& state, EventTarget& events);

}  // namespace vl
