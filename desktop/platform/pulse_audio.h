// PulseAudio (also serving PipeWire systems through its pulse server): the sinks and sources
// with their friendly names and formats, sink mute, record streams and playback streams. Every
// call opens its own connection to the server named by PULSE_SERVER or the client configuration.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vl::platform {

// How long a call waits for the server to answer, and a check, polled about every 50 ms while
// it waits, that ends the wait sooner. Error texts: "the sound server did not answer within {}
// s" and "stopped while waiting for the sound server".
struct PulseWait {
    std::chrono::milliseconds limit{5000};
    std::function<bool()> give_up;
};
// How the time-out text begins.
inline constexpr std::string_view pulse_no_answer = "the sound server did not answer within ";

// A sink (output) or a source (input or monitor) as the server lists it.
struct PulseDevice {
    std::string name;         // the server's identifier
    std::string description;  // the friendly name shown to the user; empty when unreadable
    uint32_t channels = 0;
    uint32_t rate = 0;
    // "I16", "F32", "I32", "I24", "U8", … ("I16" and "F32" are the formats a capture accepts).
    std::string format;
    bool muted = false;
    std::string monitor_source;  // sinks: the source that monitors it
    std::string monitor_of;      // sources: the sink it monitors; empty for real inputs
    std::string master_device;   // sources: the master of a remapped source, if any
};

struct PulseSnapshot {
    std::string default_sink;    // empty when there is none
    std::string default_source;  // empty when there is none
    std::vector<PulseDevice> sinks;    // in the server's order
    std::vector<PulseDevice> sources;  // in the server's order, monitors included
};

// The server's defaults, sinks and sources; an error text when the server cannot be reached.
Result<PulseSnapshot> pulse_snapshot(const PulseWait& wait = {});

// Mutes or unmutes a sink.
Result<> pulse_set_sink_mute(const std::string& sink, bool mute);

// A running record stream. Callbacks run on the stream's own thread; `on_data` receives the
// raw interleaved samples (native-endian 16-bit integers or 32-bit floats, as opened) and
// `on_lost` is called once when the device or the server goes away. Destroying the capture
// stops the stream and its thread and destroys both callbacks.
class PulseCapture {
public:
    using DataCallback = std::function<void(const void* data, size_t bytes)>;
    using LostCallback = std::function<void(const std::string& error)>;

    // Opens and starts a stream on `source` with exactly these channels and rate. Error texts:
    // "A backend-specific error has occurred: {}" and "The requested device is no longer
    // available. For example, it has been unplugged.", and those of `wait`.
    static Result<std::unique_ptr<PulseCapture>> open(const std::string& source, uint32_t channels, uint32_t rate,
                                                      bool float32, DataCallback on_data, LostCallback on_lost,
                                                      const PulseWait& wait = {});
    ~PulseCapture();
    PulseCapture(const PulseCapture&) = delete;
    PulseCapture& operator=(const PulseCapture&) = delete;

    struct State;

private:
    explicit PulseCapture(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// A running playback stream on its own threaded main loop. `on_fill` runs on the stream's
// thread whenever the server wants more sound and fills the whole buffer it is given with
// interleaved native-endian samples of the opened type (`bytes` is a whole number of frames);
// `on_lost` is called once when the device or the server goes away. Destroying the playback
// stops the stream and its thread and destroys both callbacks.
class PulsePlayback {
public:
    enum class SampleType { f32, i16, i32 };
    using FillCallback = std::function<void(void* data, size_t bytes)>;
    using LostCallback = std::function<void(const std::string& error)>;

    // Opens and starts a stream on `sink` with exactly these channels and rate, asking the server
    // to keep about `latency_ms` of sound buffered. Error texts as for PulseCapture::open.
    static Result<std::unique_ptr<PulsePlayback>> open(const std::string& sink, uint32_t channels, uint32_t rate,
                                                       SampleType type, uint32_t latency_ms, FillCallback on_fill,
                                                       LostCallback on_lost, const PulseWait& wait = {});
    ~PulsePlayback();
    PulsePlayback(const PulsePlayback&) = delete;
    PulsePlayback& operator=(const PulsePlayback&) = delete;

    struct State;

private:
    explicit PulsePlayback(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace vl::platform
