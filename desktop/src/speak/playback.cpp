/*
 * Carries synthesized speech from the speak worker to an output device and reports how far it has
 * played. The worker opens a stream with ensure_speak_output, then queue_for_playback resamples
 * and scales each sentence into a ring that the stream's callback empties, one sample per frame.
 * The queued and played counters are running totals, so a sentence is a range on one continuous
 * line of samples, and update_speak_progress compares it with played. A generation number lets
 * work from before a stop be refused. Separate state under gate_mutex decides whether playing also
 * raises the microphone gate.
 */
#include "speak/playback.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/diag.h"
#include "core/events.h"
#include "platform/pulse_audio.h"

namespace vl {

namespace {

// About 20 s at 48 kHz before the ring first has to grow.
constexpr size_t initial_queue_capacity = size_t(1) << 20;
// How far ahead of the loudspeaker the stream runs. The gate holds 350 ms after the last buffer
// of speech is handed over, so the buffer must be much shorter than that, or the gate reopens
// while the voice is still audible.
constexpr uint32_t output_latency_ms = 40;
// A smaller difference in volume keeps the open stream: 0.8 to 0.8005 does, 0.8 to 0.85 reopens
// it.
constexpr float volume_tolerance = 0.001f;

// ---- Sample conversion: one queue sample to one device sample --------------------------------

template <class T>
constexpr T silence = T(0);
// Unsigned samples rest at the middle of their range; 0 would be the lowest extreme.
template <>
constexpr uint16_t silence<uint16_t> = 32768;

template <class T>
T to_device(float x);

template <>
float to_device<float>(float x) {
    // Only NaN is replaced here; the range was already limited when queue_for_playback filled the
    // queue.
    return std::isnan(x) ? 0.0f : x;
}

template <>
int16_t to_device<int16_t>(float x) {
    // 0.5 becomes 16384 and -1.0 becomes -32768, while 1.0 would be 32768 and is clamped to 32767.
    // NaN is caught first because clamping does not remove it and converting it to an integer is
    // undefined.
    float v = x * 32768.0f;
    if (std::isnan(v)) return 0;
    return int16_t(std::clamp(v, -32768.0f, 32767.0f));  // truncated toward zero
}

template <>
uint16_t to_device<uint16_t>(float x) {
    // Shifts the signed result up by half the range: -1.0 gives 0, 0.0 gives 32768 and 1.0 gives
    // 65535.
    return uint16_t(int32_t(to_device<int16_t>(x)) + 32768);
}

template <>
int32_t to_device<int32_t>(float x) {
    float v = x * 2147483648.0f;
    if (std::isnan(v)) return 0;
    // The limits are tested before the cast because float cannot hold 2147483647: as a clamp bound
    // it would round up to 2147483648, which does not fit in int32_t.
    if (v >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return int32_t(v);
}

// The stream's data callback: one queue sample per frame, the same value on every channel,
// silence once the queue is empty. One lock per buffer; counters and gate after releasing it.
template <class T>
void speak_output_callback(SpeakPlayback& playback, uint32_t channels, std::span<T> buffer) {
    // At least 1, since a step of 0 would keep the loop below from ending while the lock is held.
    const size_t width = std::max<uint32_t>(channels, 1);
    uint64_t taken = 0;
    {
        std::lock_guard lock(playback.queue_mutex);
        for (size_t at = 0; at < buffer.size(); at += width) {
            T value = silence<T>;
            if (!playback.queue.empty()) {
                value = to_device<T>(playback.queue.pop());
                ++taken;
            }
            // The min covers a buffer that ends inside a frame: with 5 samples and 2 channels the
            // last fill writes just one.
            std::fill(buffer.begin() + at, buffer.begin() + std::min(at + width, buffer.size()), value);
        }
    }
    // A buffer of pure silence leaves the gate alone, so the gate can open again once the speech
    // has run out.
    if (taken == 0) return;
    playback.played.fetch_add(taken);
    if (playback.gate_on.load(std::memory_order_relaxed)) playback.gate->raise();
}

template <class T>
std::function<void(void*, size_t)> data_callback(std::shared_ptr<SpeakPlayback> playback, uint32_t channels) {
    // The callback owns a share of the playback state, which therefore lives at least as long as
    // the stream can call it. The size arrives in bytes and is turned into a count of T.
    return [playback = std::move(playback), channels](void* data, size_t bytes) {
        speak_output_callback<T>(*playback, channels, std::span<T>(static_cast<T*>(data), bytes / sizeof(T)));
    };
}


// ---- The PulseAudio backend ----------------------------------------------------------------

class PulseOutputStream : public OutputStream {
public:
    explicit PulseOutputStream(std::unique_ptr<platform::PulsePlayback> playback) : playback_(std::move(playback)) {}

private:
    std::unique_ptr<platform::PulsePlayback> playback_;
};

class PulseOutputBackend : public OutputBackend {
public:
    Result<OutputDeviceList> output_devices(const GiveUp& give_up) override {
        auto snapshot = platform::pulse_snapshot({.give_up = give_up});
        if (!snapshot) return fail(snapshot.error());
        OutputDeviceList list;
        for (const auto& sink : snapshot->sinks) {
            OutputDevice device{sink.name, sink.description, sink.channels, sink.rate, sink.format};
            // Copied before the device is moved into the list. If no sink has the default's name,
            // default_device stays empty.
            if (sink.name == snapshot->default_sink) list.default_device = device;
            list.devices.push_back(std::move(device));
        }
        return list;
    }

    Result<std::unique_ptr<OutputStream>> start_stream(const OutputDevice& device, OutputCallbacks callbacks) override {
        using Type = platform::PulsePlayback::SampleType;
        // Has to agree with the sample type that start_speak_output picked for the fill callback
        // from the same format string, because the callback casts the raw buffer to that type.
        Type type;
        if (device.format == "F32") type = Type::f32;
        else if (device.format == "I16") type = Type::i16;
        else if (device.format == "I32") type = Type::i32;
        else return fail("unsupported output sample format " + device.format);
        auto playback = platform::PulsePlayback::open(device.id, device.channels, device.rate, type, output_latency_ms,
                                                      std::move(callbacks.fill), std::move(callbacks.error),
                                                      {.give_up = std::move(callbacks.give_up)});
        if (!playback) return fail(playback.error());
        return std::unique_ptr<OutputStream>(new PulseOutputStream(std::move(*playback)));
    }
};

uint64_t unix_time_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge number.
    return ms > 0 ? uint64_t(ms) : 0;
}

}  // namespace

// ---- The playback queue ---------------------------------------------------------------------

void SampleRing::push(std::span<const float> samples) {
    // The caller must have made sure that the samples fit, as append_to_speak_queue does; nothing
    // here stops them from overwriting unplayed ones. With 8 places, head 5 and size 2, the tail
    // is 7: of 3 new samples one goes to place 7 and two wrap around to places 0 and 1.
    size_t tail = (head_ + size_) % buffer_.size();
    size_t first = std::min(samples.size(), buffer_.size() - tail);
    std::copy_n(samples.begin(), first, buffer_.begin() + long(tail));
    std::copy(samples.begin() + long(first), samples.end(), buffer_.begin());
    size_ += samples.size();
}

void SampleRing::replace_storage(std::vector<float>& storage) {
    // Unrolls the ring into queue order, which is why head_ becomes 0. The new storage must hold
    // at least size_ samples. After the swap the caller has the old buffer and decides when it is
    // freed.
    for (size_t i = 0; i < size_; ++i) storage[i] = buffer_[(head_ + i) % buffer_.size()];
    buffer_.swap(storage);
    head_ = 0;
}

SpeakPlayback::SpeakPlayback(std::shared_ptr<MicGate> gate) : gate(std::move(gate)), queue(initial_queue_capacity) {}

std::optional<QueuedRange> append_to_speak_queue(SpeakPlayback& playback, std::span<const float> samples,
                                                 std::optional<uint64_t> generation) {
    // Declared before the lock, so that a replaced storage is freed after the lock is released.
    std::vector<float> spare;
    // Growing takes two rounds: the larger storage is allocated without the lock, so the audio
    // callback does not wait for it, and the next round checks everything again because the queue
    // may have changed. With 1000000 samples waiting in 1048576 places, 100000 more need 1100000,
    // so the spare gets 2097152. If the queue has drained enough meanwhile, the spare goes unused.
    while (true) {
        std::unique_lock lock(playback.queue_mutex);
        // Checked under the same lock that clear_speak_queue takes: if the generation changes
        // before the clear, old samples are either in the queue in time to be discarded or are
        // refused here.
        if (generation && playback.generation.load() != *generation) return std::nullopt;
        SampleRing& queue = playback.queue;
        const size_t needed = queue.size() + samples.size();
        if (needed > queue.capacity() && spare.size() >= needed) queue.replace_storage(spare);
        if (needed <= queue.capacity()) {
            queue.push(samples);
            // Counted under the lock, so ranges follow each other in the order of the samples in
            // the ring. An empty sentence gets a range whose start equals its end.
            uint64_t start = playback.queued.fetch_add(samples.size());
            return QueuedRange{start, start + samples.size()};
        }
        const size_t capacity = std::bit_ceil(std::max(needed, 2 * queue.capacity()));
        lock.unlock();
        spare = std::vector<float>(capacity);
    }
}

namespace {

// Asks the sound server for the default output: outside the lock. Inputs changed meanwhile are
// decided by whoever changed them.
void decide_speak_gate(SpeakPlayback& playback) {
    std::optional<GatedCapture> capture;
    std::optional<std::string> device;
    uint64_t inputs = 0;
    {
        std::lock_guard lock(playback.gate_mutex);
        capture = playback.gated_capture;
        device = playback.speech_device;
        // Remembers which inputs this decision rests on. If the number has moved by the time the
        // answer is in, the answer is stale and is dropped below.
        inputs = playback.gate_inputs;
    }
    const bool on = capture && mic_gate_needed(capture->device, device);
    std::lock_guard lock(playback.gate_mutex);
    if (inputs != playback.gate_inputs) return;
    playback.gate_on = on;
    // Clearing gate_on just prevents further raises; a gate that speech has already raised is
    // opened here.
    if (!on) playback.gate->open();
}

}  // namespace

void set_gated_capture(SpeakPlayback& playback, std::optional<GatedCapture> capture) {
    {
        // The inner block releases the mutex before decide_speak_gate locks it again. Each call
        // counts as a change, even with an equal capture.
        std::lock_guard lock(playback.gate_mutex);
        playback.gated_capture = std::move(capture);
        ++playback.gate_inputs;
    }
    decide_speak_gate(playback);
}

void set_speech_device(SpeakPlayback& playback, std::optional<std::string> device) {
    {
        std::lock_guard lock(playback.gate_mutex);
        // An unchanged device needs no new decision, which saves asking the sound server each time
        // an output is reopened.
        if (playback.speech_device == device) return;
        playback.speech_device = std::move(device);
        ++playback.gate_inputs;
    }
    decide_speak_gate(playback);
}

uint64_t clear_speak_queue(SpeakPlayback& playback) {
    std::lock_guard lock(playback.queue_mutex);
    const uint64_t discarded = playback.queue.size();
    playback.queue.clear();
    // Discarded samples count as played, so that played catches up with queued and later ranges
    // still fit. With 1000 queued and 400 played, clearing 600 brings played to 1000, where the
    // next sentence starts.
    playback.played.fetch_add(discarded);
    return discarded;
}

size_t speak_queue_length(SpeakPlayback& playback) {
    std::lock_guard lock(playback.queue_mutex);
    return playback.queue.size();
}

// ---- Output devices and streams ---------------------------------------------------------------

OutputBackend& pulse_output_backend() {
    static PulseOutputBackend backend;
    return backend;
}

Result<SpeakOutput> start_speak_output(OutputBackend& backend, std::shared_ptr<SpeakPlayback> playback,
                                       const std::optional<std::string>& device, float volume,
                                       const GiveUp& give_up) {
    // An empty name means the default device, just like no name.
    const bool use_default = !device || device->empty();
    auto list = backend.output_devices(give_up);
    // A server that does not answer says so, rather than that it has no devices.
    if (!list && (list.error().starts_with(platform::pulse_no_answer) || (give_up && give_up())))
        return fail(list.error());
    std::optional<OutputDevice> chosen;
    if (use_default) {
        if (!list || !list->default_device) return fail("no default output device");
        chosen = list->default_device;
    } else {
        if (!list) return fail(list.error());
        for (const auto& d : list->devices) {
            if (!d.name.empty() && d.name == *device) {
                chosen = d;
                break;
            }
        }
        if (!chosen) return fail("output device not found: " + *device);
    }

    OutputCallbacks callbacks;
    if (chosen->format == "F32") callbacks.fill = data_callback<float>(playback, chosen->channels);
    else if (chosen->format == "I16") callbacks.fill = data_callback<int16_t>(playback, chosen->channels);
    else if (chosen->format == "U16") callbacks.fill = data_callback<uint16_t>(playback, chosen->channels);
    else if (chosen->format == "I32") callbacks.fill = data_callback<int32_t>(playback, chosen->channels);
    else return fail("unsupported output sample format " + chosen->format);
    // Shared by the error callback and the returned output. The callback only sets the flag; the
    // worker later drops the stream from its own side, in update_speak_progress or
    // ensure_speak_output.
    auto lost = std::make_shared<std::atomic<bool>>(false);
    callbacks.error = [lost](const std::string& error) {
        diagf("speak", "output stream error: {}", error);
        lost->store(true);
    };
    callbacks.give_up = give_up;

    auto stream = backend.start_stream(*chosen, std::move(callbacks));
    if (!stream) return fail(stream.error());
    SpeakOutput output;
    output.stream = std::move(*stream);
    // Holds the requested name and stays empty for the default, because ensure_speak_output
    // compares it with the next request.
    if (!use_default) output.device = device;
    output.playback = std::move(playback);
    output.device_rate = chosen->rate;
    output.volume = volume;
    output.lost = std::move(lost);
    return output;
}

// ---- The speak worker's output side ------------------------------------------------------------

Result<> ensure_speak_output(SpeakOutputState& state, const SpeakOptions& options, EventTarget& events,
                             std::optional<uint64_t> generation) {
    std::optional<std::string> device = options.device;
    if (device && device->empty()) device.reset();
    // The open stream is kept only if it still works and has the requested device and nearly the
    // same volume; otherwise a new one is opened.
    if (state.output && !state.output->lost->load() && state.output->device == device &&
        std::fabs(state.output->volume - options.volume) < volume_tolerance)
        return {};

    state.output.reset();  // the old stream stops before a new one starts
    GiveUp stopped;
    // Without a generation the function stays empty and opening is not cut short. With one, a stop
    // ends the wait for the sound server.
    if (generation)
        stopped = [playback = state.playback, g = *generation] { return playback->generation.load() != g; };
    auto opened = start_speak_output(*state.backend, state.playback, device, options.volume, stopped);
    // The default device is tried only after a named one has failed, and not when a stop caused
    // the failure. The fallback is recorded without a name, so the next call for the named device
    // sees a mismatch and tries that device again.
    if (!opened && device && !(stopped && stopped())) {
        emit_stt_notice(events, opened.error() + ". Spoken translation is using the default output device instead.");
        opened = start_speak_output(*state.backend, state.playback, std::nullopt, options.volume, stopped);
    }
    if (!opened) return fail(opened.error());
    state.output = std::move(*opened);
    // The microphone gate follows the device that plays, a fallback included.
    set_speech_device(*state.playback, state.output->device);
    return {};
}

Result<QueuedSentence> queue_for_playback(SpeakOutputState& state, std::span<const float> samples, uint32_t rate,
                                          std::optional<uint64_t> generation) {
    if (!state.output) return fail("no speech output is open");
    if (rate == 0) return fail("the synthesized audio has no sample rate");
    SpeakOutput& output = *state.output;
    // The resampler's state carries over from one sentence to the next at the same source rate. A
    // new rate builds a new one, and so does a reopened output, which starts without any.
    if (!output.resampler || output.resampler->source_rate != rate)
        output.resampler = SourceResampler{rate, make_resampler(rate, output.device_rate)};

    std::vector<float> converted;
    resample_linear(output.resampler->state, samples, converted);
    const float volume = std::clamp(output.volume, 0.0f, 1.0f);
    for (float& x : converted) {
        // Scaled before limiting, so a peak of 1.5 at volume 0.5 survives as 0.75, while at 0.8 it
        // becomes 1.2 and is cut to 1.0. Since the volume is applied ahead of the queue, a change
        // does not reach waiting samples.
        float y = x * volume;
        x = std::isfinite(y) ? std::clamp(y, -1.0f, 1.0f) : 0.0f;
    }
    QueuedSentence queued;
    auto range = append_to_speak_queue(*output.playback, converted, generation);
    if (!range) {
        // A stop during synthesis is a normal outcome, not an error; range and time keep their
        // initial values.
        queued.stopped = true;
        return queued;
    }
    queued.range = *range;
    queued.first_audio_unix = unix_time_ms();
    return queued;
}

void update_speak_progress(SpeakOutputState& state, EventTarget& events) {
    // What a lost output still held will never play; on another output it would play late.
    if (state.output && state.output->lost->load()) {
        // The stream goes first, so that it takes no more samples while the queue is cleared. With
        // the queue empty, the loop below then reports the sentences still in flight as done.
        state.output.reset();
        (void)clear_speak_queue(*state.playback);
    }
    const uint64_t played = state.playback->played.load();
    const size_t waiting = speak_queue_length(*state.playback);
    auto send = [&events](uint64_t id, const char* progress) { (void)emit_speak_progress(events, {id, progress}); };
    for (auto it = state.in_flight.begin(); it != state.in_flight.end();) {
        if (!it->speaking_sent && played >= it->start) {
            it->speaking_sent = true;
            send(it->id, "speaking");
        }
        // A sentence over 1000 to 5000 is speaking from played 1000 and done at 5000. An empty
        // queue also ends it, because the callback adds to played only after releasing the lock
        // and the count can lag behind.
        if (waiting > 0 && played < it->end) {
            ++it;
            continue;
        }
        // A sentence can end before its start was noticed, for instance when the queue was
        // cleared; listeners still get "speaking" before "done".
        if (!it->speaking_sent) send(it->id, "speaking");
        send(it->id, "done");
        it = state.in_flight.erase(it);
    }
}

}  // namespace vl
