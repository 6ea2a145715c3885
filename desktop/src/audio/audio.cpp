/*
 * Lists audio devices, records one of them as mono chunks, and mutes or restores the default
 * output, working from snapshots of the PulseAudio server's state. For a capture, a device id is
 * resolved to a source, the stream's callbacks push blocks of floats into a channel, and
 * `run_capture` takes them out, mixes, resamples and cuts them until it is stopped or the channel
 * closes. Running captures enter their source in a list guarded by a mutex, which muting consults
 * so that it does not silence a recording. A gate shared with the capture can replace recorded
 * sound by silence.
 */
#include "audio/audio.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "audio-util/resample.h"
#include "common/channel.h"
#include "common/diag.h"
#include "platform/pulse_audio.h"

namespace vl {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using platform::PulseDevice;
using platform::PulseSnapshot;

// An id that is just this prefix means the default output, and a description after it names an
// output. An id without the prefix names an input, and an empty id means the default input.
constexpr std::string_view loopback_prefix = "sys:";

// The result points into `devices`, so the snapshot has to outlive it; null means no match.
const PulseDevice* find_by_name(const std::vector<PulseDevice>& devices, const std::string& name) {
    for (const auto& d : devices)
        if (d.name == name) return &d;
    return nullptr;
}

// The first device with this friendly name; an unreadable (empty) name never matches.
const PulseDevice* find_by_description(const std::vector<PulseDevice>& devices, const std::string& description,
                                       bool inputs_only) {
    for (const auto& d : devices) {
        // A source with `monitor_of` set carries an output's sound and is no real input.
        if (inputs_only && !d.monitor_of.empty()) continue;
        if (!d.description.empty() && d.description == description) return &d;
    }
    return nullptr;
}

// Answers with the description, not the server's name for the sink, because device ids are made of
// descriptions.
std::optional<std::string> default_output_name(const PulseSnapshot& snapshot) {
    const PulseDevice* sink = find_by_name(snapshot.sinks, snapshot.default_sink);
    if (!sink || sink->description.empty()) return std::nullopt;
    return sink->description;
}

// The sources that running captures record, so that muting never silences them.
std::mutex active_mutex;
std::vector<std::string> active_sources;

class ActiveCapture {
public:
    explicit ActiveCapture(std::string source) : source_(std::move(source)) {
        std::lock_guard lock(active_mutex);
        active_sources.push_back(source_);
    }
    ~ActiveCapture() {
        std::lock_guard lock(active_mutex);
        // Erases a single entry: when two captures record the same source, the other one's entry
        // has to stay.
        auto it = std::find(active_sources.begin(), active_sources.end(), source_);
        if (it != active_sources.end()) active_sources.erase(it);
    }
    // A copy would erase an entry in its destructor that it never added.
    ActiveCapture(const ActiveCapture&) = delete;
    ActiveCapture& operator=(const ActiveCapture&) = delete;

private:
    std::string source_;
};

// Whether a running capture records `sink`'s sound: its monitor, or a source remapped from it.
bool sink_is_being_captured(const PulseSnapshot& snapshot, const PulseDevice& sink) {
    std::lock_guard lock(active_mutex);
    for (const auto& name : active_sources) {
        if (name == sink.monitor_source) return true;
        // A remapped source names the source that feeds it as its master. If that is the sink's
        // monitor, muting the sink would silence this capture as well.
        const PulseDevice* source = find_by_name(snapshot.sources, name);
        if (source && !source->master_device.empty() && source->master_device == sink.monitor_source) return true;
    }
    return false;
}

// The source to record for a device id, with the format it is recorded in.
struct CaptureSource {
    std::string name;
    uint32_t channels = 0;
    uint32_t rate = 0;
    std::string format;
};

// Resolves the id against a fresh snapshot. A named device that is not there is an error and does
// not fall back to the default one, so the user never records something other than what was
// chosen.
Result<CaptureSource> select_source(const std::optional<std::string>& device, const platform::PulseWait& wait) {
    auto snapshot = platform::pulse_snapshot(wait);
    if (!snapshot) return fail(snapshot.error());
    const std::string id = device.value_or("");
    if (id.starts_with(loopback_prefix)) {
        const std::string name = id.substr(loopback_prefix.size());
        const PulseDevice* sink = nullptr;
        if (name.empty()) {
            sink = find_by_name(snapshot->sinks, snapshot->default_sink);
            if (!sink) return fail("no default output device");
        } else {
            sink = find_by_description(snapshot->sinks, name, false);
            if (!sink) return fail("output device not found: " + name);
        }
        // An output is recorded through its monitor source, in the sink's own channel count, rate
        // and format.
        return CaptureSource{sink->monitor_source, sink->channels, sink->rate, sink->format};
    }
    const PulseDevice* source = nullptr;
    if (id.empty()) {
        source = find_by_name(snapshot->sources, snapshot->default_source);
        if (!source) return fail("no default input device");
    } else {
        // Monitors are left out, so an output's monitor cannot be taken for a microphone of the
        // same description.
        source = find_by_description(snapshot->sources, id, true);
        if (!source) return fail("input device not found: " + id);
    }
    return CaptureSource{source->name, source->channels, source->rate, source->format};
}

// What the stream thread shares with the capture loop: the sending end of the sample channel
// and, once the device is gone, why.
struct StreamLink {
    Sender<std::vector<float>> sender;
    // Guards `lost`, which the error callback writes and `run_capture` reads at its end.
    std::mutex mutex;
    std::optional<std::string> lost;
};

void mic_input_callback_i16(StreamLink& link, std::span<const int16_t> data) {
    // Dividing by 32768 maps the 16-bit range to -1.0 up to just below 1.0: 16384 becomes 0.5 and
    // -32768 becomes -1.0.
    std::vector<float> buffer(data.size());
    for (size_t i = 0; i < data.size(); ++i) buffer[i] = float(data[i]) / 32768.0f;
    (void)link.sender.send(std::move(buffer));  // capture loop gone: dropped
}

void mic_input_callback_f32(StreamLink& link, std::span<const float> data) {
    (void)link.sender.send(std::vector<float>(data.begin(), data.end()));
}

// The device or the server went away: said on stderr, remembered for the capture loop, and the
// channel closed so that the loop ends.
void mic_input_error_callback(StreamLink& link, const std::string& error) {
    diagf("audio", "stream error: {}", error);
    std::lock_guard lock(link.mutex);
    // The reason is stored before the channel closes, so the capture loop, which ends on the
    // closing, finds it there.
    link.lost = error;
    link.sender.reset();
}

}  // namespace

nlohmann::ordered_json to_json(const AudioDeviceEntry& entry) {
    nlohmann::ordered_json j;
    j["id"] = entry.id;
    j["label"] = entry.label;
    return j;
}

nlohmann::ordered_json to_json(const std::vector<AudioDeviceEntry>& entries) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& e : entries) list.push_back(to_json(e));
    return list;
}

// Counts from the first call on a steady clock, so a change of the system time does not move a
// gate's deadline. The values mean something only within this process.
uint64_t gate_clock_ms() {
    static const Clock::time_point origin = Clock::now();
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - origin).count());
}

// Moves the deadline forward without a lock and never back. A failed exchange loads the present
// value into `current`, so the loop tries again or ends once another thread has set a deadline at
// least as late: with a candidate of 5000 and a deadline of 5200, nothing is written.
void MicGate::raise() {
    const uint64_t candidate = gate_clock_ms() + mic_gate_hold_ms;
    uint64_t current = deadline.load();
    while (current < candidate && !deadline.compare_exchange_weak(current, candidate)) {
    }
}

// The ids are built from descriptions because `select_source` looks devices up by them; devices
// without one are left out. The entry for the default output is there even when the server does
// not answer.
std::vector<AudioDeviceEntry> list_devices() {
    std::vector<AudioDeviceEntry> entries;
    auto snapshot = platform::pulse_snapshot();
    if (snapshot) {
        for (const auto& source : snapshot->sources)
            if (source.monitor_of.empty() && !source.description.empty())
                entries.push_back({source.description, source.description});
    }
    entries.push_back({"sys:", "System audio (what you hear)"});
    if (snapshot) {
        for (const auto& sink : snapshot->sinks)
            if (!sink.description.empty())
                entries.push_back({"sys:" + sink.description, "System audio \u2014 " + sink.description});
    }
    return entries;
}

// These ids carry no "sys:" prefix, which is the form `mic_gate_needed` expects for the speech
// output. If the server does not answer, the list is empty.
std::vector<AudioDeviceEntry> list_output_devices() {
    std::vector<AudioDeviceEntry> entries;
    auto snapshot = platform::pulse_snapshot();
    if (!snapshot) return entries;
    for (const auto& sink : snapshot->sinks)
        if (!sink.description.empty()) entries.push_back({sink.description, sink.description});
    return entries;
}

// Tells whether speech played on `speech_output` could end up in the recording. Capturing
// "sys:Headset" while speech goes to "Speakers" gives false; the default microphone with speech on
// the default output gives true.
bool mic_gate_needed(const std::optional<std::string>& capture_device, const std::optional<std::string>& speech_output) {
    const bool speech_on_default = !speech_output || speech_output->empty();
    std::optional<std::string> default_name;
    // Without an answer from the server the name stays unset, and the comparisons that need it
    // give false.
    if (auto snapshot = platform::pulse_snapshot()) default_name = default_output_name(*snapshot);

    const std::string id = capture_device.value_or("");
    // A named output records only what is played on it, so the gate is needed only when the speech
    // goes to that same output.
    if (id.starts_with(loopback_prefix) && id.size() > loopback_prefix.size()) {
        const std::string captured = id.substr(loopback_prefix.size());
        if (!speech_on_default) return captured == *speech_output;
        return default_name && captured == *default_name;
    }
    // What is left is a microphone or the default output's sound. Speech on the default output
    // counts as heard by both, speech on another output as heard by neither.
    if (speech_on_default) return true;
    return default_name && *default_name == *speech_output;
}

namespace {

// Switches the default output; the sink and its state before, or nothing after "[mute] {}".
std::optional<MutedOutput> switch_default_output(bool mute) {
    auto snapshot = platform::pulse_snapshot();
    if (!snapshot) {
        diagf("mute", "{}", snapshot.error());
        return std::nullopt;
    }
    const PulseDevice* sink = find_by_name(snapshot->sinks, snapshot->default_sink);
    if (!sink) {
        diagf("mute", "{}", "no default output device");
        return std::nullopt;
    }
    MutedOutput before{sink->name, sink->muted};
    // Nothing to change, but the state is still returned so that the caller can tell the output
    // was like this before.
    if (before.was_muted == mute) return before;
    if (mute && sink_is_being_captured(*snapshot, *sink)) {
        diagf("mute", "leaving \"{}\" unmuted: this session records its sound, which muting would silence",
              sink->description);
        // The sink stays audible and the result says it was not muted; a later `restore_output`
        // finds it unmuted and leaves it alone.
        return before;
    }
    auto changed = platform::pulse_set_sink_mute(sink->name, mute);
    if (!changed) {
        diagf("mute", "{}", changed.error());
        return std::nullopt;
    }
    return before;
}

}  // namespace

// Returns the state before the switch, not the new one, and nothing when the switch failed.
std::optional<bool> set_output_muted(bool mute) {
    auto before = switch_default_output(mute);
    if (!before) return std::nullopt;
    return before->was_muted;
}

std::optional<MutedOutput> mute_default_output() { return switch_default_output(true); }

void restore_output(const MutedOutput& muted) {
    // An output that was muted beforehand stays muted.
    if (muted.was_muted) return;
    auto snapshot = platform::pulse_snapshot();
    if (!snapshot) {
        diagf("mute", "{}", snapshot.error());
        return;
    }
    // Looked up by the saved name, because the default output may have changed since the muting. A
    // sink that is gone or was unmuted in the meantime needs nothing.
    const PulseDevice* sink = find_by_name(snapshot->sinks, muted.sink);
    if (!sink || !sink->muted) return;
    if (auto changed = platform::pulse_set_sink_mute(sink->name, false); !changed) diagf("mute", "{}", changed.error());
}

void OutputMute::mute() {
    std::lock_guard lock(mutex_);
    auto before = mute_default_output();
    // Only the first state is kept. A second `mute` finds the sink already muted, and saving that
    // would make `restore` leave it muted for good.
    if (before && !saved_) saved_ = std::move(before);
}

void OutputMute::restore() {
    std::lock_guard lock(mutex_);
    if (!saved_) return;
    restore_output(*saved_);
    // Cleared whether or not the unmuting worked, so a second `restore` does nothing and the next
    // `mute` saves a new state.
    saved_.reset();
}

Result<> run_capture(const std::optional<std::string>& device, const CaptureCallbacks& callbacks,
                     const std::atomic<bool>& stop, std::shared_ptr<MicGate> gate, uint32_t target_rate) {
    // The session's starter gives the device its own time to start and then sets `stop`: the
    // waits for the server end on that, and a capture stopped before its device started ends as
    // stopped, so the starter's time-out is all the user is told (the limit only backs it up).
    const platform::PulseWait opening{.limit = std::chrono::seconds(15), .give_up = [&stop] { return stop.load(); }};
    auto source = select_source(device, opening);
    if (!source && stop.load()) return {};
    if (!source) return fail(source.error());
    const bool float32 = source->format == "F32";
    if (!float32 && source->format != "I16") return fail("unsupported sample format " + source->format);
    // A `target_rate` of 0 would also make the chunk length 0, and the sending loop below would
    // never end.
    if (source->channels == 0 || source->rate == 0 || target_rate == 0)
        return fail("The requested stream configuration is not supported by the device.");

    auto channel = make_channel<std::vector<float>>();
    // Shared with both callbacks, so the link lives as long as any of them may still run.
    auto link = std::make_shared<StreamLink>();
    link->sender = std::move(channel.sender);
    auto on_data = [link, float32](const void* data, size_t bytes) {
        // The byte count becomes a count of samples over all channels: 4 bytes each for floats, 2
        // for 16-bit integers.
        if (float32)
            mic_input_callback_f32(*link, {static_cast<const float*>(data), bytes / sizeof(float)});
        else
            mic_input_callback_i16(*link, {static_cast<const int16_t*>(data), bytes / sizeof(int16_t)});
    };
    auto on_lost = [link](const std::string& error) { mic_input_error_callback(*link, error); };
    auto stream = platform::PulseCapture::open(source->name, source->channels, source->rate, float32, on_data, on_lost, opening);
    if (!stream && stop.load()) return {};
    if (!stream) return fail(stream.error());
    // Entered before `started` is called, so a mute that follows from that call already sees this
    // source as recorded. The entry goes when the function returns, on whichever path.
    ActiveCapture active(source->name);
    if (callbacks.started) callbacks.started();

    LinearResampler resampler = make_resampler(source->rate, target_rate);
    // Samples in 160 ms at the target rate: 16000 per second gives 2560.
    const size_t chunk_len = size_t(target_rate) * 160 / 1000;
    // Resampled samples that do not fill a chunk yet; they carry over to the next buffer.
    std::vector<float> pending;
    float peak = 0.0f;
    auto last_report = Clock::now();
    Receiver<std::vector<float>>& samples = channel.receiver;

    while (!stop.load()) {
        // The time limit bounds how long a set `stop` goes unnoticed while no samples arrive.
        auto buffer = samples.recv_for(50ms);
        if (!buffer) {
            if (buffer.error() == RecvError::timeout) continue;
            break;  // the stream has ended
        }
        std::vector<float> mono = downmix_mono(*buffer, source->channels);
        // Gated sound is zeroed and not dropped, so the recording keeps its length. This comes
        // before the peak is taken, so the level shows the silence too.
        if (gate && gate->silences_now()) std::fill(mono.begin(), mono.end(), 0.0f);
        for (float x : mono) peak = std::max(peak, std::fabs(x));  // a NaN never wins
        resample_linear(resampler, mono, pending);
        size_t sent = 0;
        // With chunks of 2560 and 6000 samples pending, two chunks go out and 880 samples stay.
        while (pending.size() - sent >= chunk_len) {
            AudioChunk chunk(pending.begin() + long(sent), pending.begin() + long(sent + chunk_len));
            sent += chunk_len;
            auto accepted = callbacks.send_chunk(std::move(chunk));
            if (!accepted) {
                // A refused chunk ends the capture with the receiver's error; samples still
                // pending are discarded.
                stream->reset();
                return fail(accepted.error());
            }
        }
        // Erased once after the loop, so the remaining samples are moved a single time.
        pending.erase(pending.begin(), pending.begin() + long(sent));
        auto now = Clock::now();
        // Reports the highest peak since the last report, at most every 100 ms. It is reached only
        // after a buffer has arrived, so a stream that delivers nothing reports no level.
        if (now - last_report >= 100ms) {
            if (callbacks.emit_level) callbacks.emit_level(peak);
            last_report = now;
            peak = 0.0f;
        }
    }

    stream->reset();  // capturing stops; the stream thread is gone from here on
    // The remainder, shorter than a chunk, is sent as well, so the end of the recording is kept. A
    // refusal no longer matters here.
    if (!pending.empty()) (void)callbacks.send_chunk(std::move(pending));
    std::lock_guard lock(link->mutex);
    // A lost device is reported even when `stop` was set in the meantime; a plain stop counts as
    // success.
    if (link->lost) return fail(*link->lost);
    return {};
}

}  // namespace vl
