// Live audio capture and devices: the capture loop of a live session (160 ms chunks of mono
// float at the session's rate), the device lists, the microphone gate that spoken-translation
// playback raises, and the switch that mutes the system output during a session.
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

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace vl {

// 160 ms of mono samples at the session's rate; only the last chunk of a capture is shorter.
using AudioChunk = std::vector<float>;

// One entry of the device lists: serialised as {"id", "label"} in this order.
struct AudioDeviceEntry {
    std::string id;
    std::string label;
};
nlohmann::ordered_json to_json(const AudioDeviceEntry& entry);
nlohmann::ordered_json to_json(const std::vector<AudioDeviceEntry>& entries);

// Milliseconds on the monotonic clock since a process-wide origin taken on first use.
uint64_t gate_clock_ms();

// The microphone gate: captured audio is silenced while gate_clock_ms() is below the deadline.
// 0 means open. Playback raises it; stopping spoken translation stores 0.
struct MicGate {
    std::atomic<uint64_t> deadline{0};

    bool silences_now() const { return gate_clock_ms() < deadline.load(); }
    // Raises the deadline to gate_clock_ms() + 350 unless it already lies later (an atomic
    // maximum, so a later deadline set meanwhile is never pulled back).
    void raise();
    void open() { deadline.store(0); }
};

inline constexpr uint64_t mic_gate_hold_ms = 350;

// Input devices, then "sys:" (the default output's sound), then "sys:<name>" for every output.
std::vector<AudioDeviceEntry> list_devices();
// The output devices by name; the names that speech output is chosen by.
std::vector<AudioDeviceEntry> list_output_devices();

// Whether speech played on `speech_output` (absent or empty: the default output) can be heard
// by a capture of `capture_device`, so that the gate must be on.
bool mic_gate_needed(const std::optional<std::string>& capture_device, const std::optional<std::string>& speech_output);

// Mutes or unmutes the default output device; the state before the call, or nothing when the
// switch failed (after "[mute] {}" on stderr). Muting leaves the output unmuted, and says so
// once on stderr, when a running capture records that very output: muting it would silence the
// recording too.
std::optional<bool> set_output_muted(bool mute);

// The output a session muted: the sink by its server name, and whether it was muted before.
struct MutedOutput {
    std::string sink;
    bool was_muted = false;
};

// Mutes the default output as set_output_muted(true) does; which sink it was and its state
// before, or nothing when the switch failed.
std::optional<MutedOutput> mute_default_output();

// Puts that very sink back as it was (unmuted unless it was muted before), even when another
// output has become the default meanwhile. A sink that is gone needs nothing.
void restore_output(const MutedOutput& muted);

// The output's mute state kept for a session: muted at its start, put back at its end and when
// the owner (the application state) is released.
class OutputMute {
public:
    OutputMute() = default;
    OutputMute(const OutputMute&) = delete;
    OutputMute& operator=(const OutputMute&) = delete;
    ~OutputMute() { restore(); }

    // Mutes the output and remembers its earlier state (the first one, when called twice).
    void mute();
    // Puts the remembered state back, if any.
    void restore();

private:
    std::mutex mutex_;
    std::optional<MutedOutput> saved_;
};

// What run_capture hands out.
struct CaptureCallbacks {
    // The session's capture sink: takes each chunk, or refuses with the text that ends the run.
    std::function<Result<>(AudioChunk)> send_chunk;
    // "stt:level" {peak}: at most every 100 ms.
    std::function<void(float peak)> emit_level;
    // The start signal: the device stream is running.
    std::function<void()> started;
};

// The capture loop of a live session; blocks until it ends. Device ids: absent or empty → the
// default input; "sys:" → the default output's sound; "sys:<name>" → the sound of the output
// named <name>; anything else → the input named so. Chunks are target_rate × 160 / 1000 samples.
// Ends with success when `stop` is set (the pending rest is sent as a last, shorter chunk; set
// before the device started, nothing is sent), with the sink's text when it refuses a chunk, with
// the device's error text when the device cannot be opened, and with an error when the device or
// the sound server goes away while capturing.
Result<> run_capture(const std::optional<std::string>& device, const CaptureCallbacks& callbacks,
                     const std::atomic<bool>& stop, std::shared_ptr<MicGate> gate, uint32_t target_rate);

}  // namespace vl
