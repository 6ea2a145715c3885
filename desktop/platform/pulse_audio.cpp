#include "platform/pulse_audio.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <optional>

namespace vl::platform {

namespace {

std::string backend_error(int code) {
    return std::string("A backend-specific error has occurred: ") + pa_strerror(code);
}

const char* format_name(pa_sample_format_t f) {
    switch (f) {
    case PA_SAMPLE_S16LE: case PA_SAMPLE_S16BE: return "I16";
    case PA_SAMPLE_FLOAT32LE: case PA_SAMPLE_FLOAT32BE: return "F32";
    case PA_SAMPLE_S32LE: case PA_SAMPLE_S32BE: case PA_SAMPLE_S24_32LE: case PA_SAMPLE_S24_32BE: return "I32";
    case PA_SAMPLE_S24LE: case PA_SAMPLE_S24BE: return "I24";
    default: return "U8";  // u8, A-law and μ-law: 8-bit codes
    }
}

// A threaded main loop with a context connected to the server.
class Connection {
public:
    ~Connection() { close(); }

    // Connects within `wait`, which also bounds every later wait of this connection.
    Result<> connect(const char* client_name, const PulseWait& wait = {}) {
        wait_ = wait;
        deadline_ = std::chrono::steady_clock::now() + wait.limit;
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return fail(backend_error(PA_ERR_INTERNAL));
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), client_name);
        if (!context_) return fail(backend_error(PA_ERR_INTERNAL));
        pa_context_set_state_callback(context_, &Connection::on_state, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return fail(backend_error(pa_context_errno(context_)));
        if (pa_threaded_mainloop_start(loop_) < 0) return fail(backend_error(PA_ERR_INTERNAL));
        started_ = true;
        Lock lock(loop_);
        while (true) {
            pa_context_state_t s = pa_context_get_state(context_);
            if (s == PA_CONTEXT_READY) return {};
            if (!PA_CONTEXT_IS_GOOD(s)) return fail(backend_error(pa_context_errno(context_)));
            if (auto waited = wait_once(); !waited) return waited;
        }
    }

    // Waits once for the loop to signal (holding its lock), waking at least every 50 ms; an
    // error once the connection's time is up or its caller gives up. A server that stops
    // answering would otherwise hold the caller for as long as it is stopped.
    Result<> wait_once() {
        if (std::chrono::steady_clock::now() >= deadline_) {
            const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait_.limit).count();
            return fail(std::string(pulse_no_answer) + std::to_string(seconds) + " s");
        }
        if (wait_.give_up && wait_.give_up()) return fail("stopped while waiting for the sound server");
        const pa_usec_t at = pa_rtclock_now() + 50 * PA_USEC_PER_MSEC;
        if (tick_) pa_context_rttime_restart(context_, tick_, at);
        else tick_ = pa_context_rttime_new(context_, at, &Connection::on_tick, this);
        pa_threaded_mainloop_wait(loop_);
        return {};
    }

    void close() {
        if (context_) {
            if (started_) pa_threaded_mainloop_lock(loop_);
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
            if (started_) pa_threaded_mainloop_unlock(loop_);
        }
        if (loop_) {
            if (started_) pa_threaded_mainloop_stop(loop_);
            pa_threaded_mainloop_free(loop_);
            loop_ = nullptr;
        }
        started_ = false;
    }

    // Waits (holding the loop lock) until the operation has finished; the server's error when
    // the connection failed meanwhile, or the error of wait_once.
    Result<> wait(pa_operation* op) {
        if (!op) return fail(backend_error(pa_context_errno(context_)));
        Result<> waited;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
                pa_operation_cancel(op);
                break;
            }
            if (waited = wait_once(); !waited) {
                pa_operation_cancel(op);
                break;
            }
        }
        bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        pa_operation_unref(op);
        if (!waited) return waited;
        if (!done) return fail(backend_error(pa_context_errno(context_)));
        return {};
    }

    struct Lock {
        explicit Lock(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
        ~Lock() { pa_threaded_mainloop_unlock(loop); }
        pa_threaded_mainloop* loop;
    };

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    // Wakes whoever waits in the loop; also what every callback of an operation ends with.
    void signal() { pa_threaded_mainloop_signal(loop_, 0); }

private:
    static void on_state(pa_context*, void* self) { static_cast<Connection*>(self)->signal(); }
    static void on_tick(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
        static_cast<Connection*>(self)->signal();
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool started_ = false;
    PulseWait wait_;
    std::chrono::steady_clock::time_point deadline_;
    pa_time_event* tick_ = nullptr;  // freed with the loop
};

std::string text_or_empty(const char* s) { return s ? s : ""; }

struct SnapshotJob {
    Connection* connection;
    PulseSnapshot snapshot;
};

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
    auto* job = static_cast<SnapshotJob*>(userdata);
    if (info) {
        job->snapshot.default_sink = text_or_empty(info->default_sink_name);
        job->snapshot.default_source = text_or_empty(info->default_source_name);
    }
    job->connection->signal();
}

// What sinks and sources have in common.
template <class Info>
PulseDevice device_of(const Info& info) {
    PulseDevice d;
    d.name = text_or_empty(info.name);
    d.description = text_or_empty(info.description);
    d.channels = info.sample_spec.channels;
    d.rate = info.sample_spec.rate;
    d.format = format_name(info.sample_spec.format);
    d.muted = info.mute != 0;
    return d;
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* job = static_cast<SnapshotJob*>(userdata);
    if (eol || !info) {
        job->connection->signal();
        return;
    }
    PulseDevice d = device_of(*info);
    d.monitor_source = text_or_empty(info->monitor_source_name);
    job->snapshot.sinks.push_back(std::move(d));
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* job = static_cast<SnapshotJob*>(userdata);
    if (eol || !info) {
        job->connection->signal();
        return;
    }
    PulseDevice d = device_of(*info);
    if (info->monitor_of_sink != PA_INVALID_INDEX) d.monitor_of = text_or_empty(info->monitor_of_sink_name);
    if (info->proplist) d.master_device = text_or_empty(pa_proplist_gets(info->proplist, "device.master_device"));
    job->snapshot.sources.push_back(std::move(d));
}

void on_success(pa_context*, int, void* userdata) { static_cast<Connection*>(userdata)->signal(); }

}  // namespace

Result<PulseSnapshot> pulse_snapshot(const PulseWait& wait) {
    Connection connection;
    auto connected = connection.connect("velloran devices", wait);
    if (!connected) return fail(connected.error());
    SnapshotJob job{&connection, {}};
    Connection::Lock lock(connection.loop());
    pa_context* c = connection.context();
    auto answered = connection.wait(pa_context_get_server_info(c, on_server_info, &job));
    if (answered) answered = connection.wait(pa_context_get_sink_info_list(c, on_sink, &job));
    if (answered) answered = connection.wait(pa_context_get_source_info_list(c, on_source, &job));
    if (!answered) return fail(answered.error());
    return std::move(job.snapshot);
}

Result<> pulse_set_sink_mute(const std::string& sink, bool mute) {
    Connection connection;
    auto connected = connection.connect("velloran mute");
    if (!connected) return fail(connected.error());
    Connection::Lock lock(connection.loop());
    pa_context* c = connection.context();
    return connection.wait(pa_context_set_sink_mute_by_name(c, sink.c_str(), mute ? 1 : 0, on_success, &connection));
}

namespace {

// What a record and a playback stream share: the connection, the stream, the callbacks and the
// one report of its loss. Everything a callback of the loop thread uses lives here, so the
// destructor detaches the callbacks under the loop lock and stops the loop before any of it goes.
struct StreamCore {
    Connection connection;
    pa_stream* stream = nullptr;
    pa_sample_spec spec{};
    PulseCapture::DataCallback on_data;   // a capture's samples
    PulsePlayback::FillCallback on_fill;  // a playback's buffers to fill
    std::function<void(const std::string&)> on_lost;
    bool ready = false;
    bool lost = false;  // on_lost has been called

    // Stops the stream before the connection goes, so no callback outlives what it uses.
    ~StreamCore() {
        if (connection.loop() && connection.context()) {
            Connection::Lock lock(connection.loop());
            if (stream) {
                pa_stream_set_state_callback(stream, nullptr, nullptr);
                pa_stream_set_read_callback(stream, nullptr, nullptr);
                pa_stream_set_write_callback(stream, nullptr, nullptr);
                pa_stream_disconnect(stream);
                pa_stream_unref(stream);
                stream = nullptr;
            }
            pa_context_set_state_callback(connection.context(), nullptr, nullptr);
        }
        connection.close();
    }

    // Runs on the loop thread (or under its lock).
    void report_lost(const std::string& error) {
        if (lost) return;
        lost = true;
        if (on_lost) on_lost(error);
    }

    static void on_context_state(pa_context* c, void* self) {
        auto* s = static_cast<StreamCore*>(self);
        if (s->ready && !PA_CONTEXT_IS_GOOD(pa_context_get_state(c)))
            s->report_lost(backend_error(pa_context_errno(c)));
        s->connection.signal();
    }

    static void on_stream_state(pa_stream* stream, void* self) {
        auto* s = static_cast<StreamCore*>(self);
        pa_stream_state_t state = pa_stream_get_state(stream);
        if (s->ready && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
            // A killed stream (its device removed) ends while the server stays up.
            pa_context* c = s->connection.context();
            if (PA_CONTEXT_IS_GOOD(pa_context_get_state(c)))
                s->report_lost("the device associated with the stream is no longer available");
            else
                s->report_lost(backend_error(pa_context_errno(c)));
        }
        s->connection.signal();
    }

    // Connects to the server and creates the stream with exactly this format (not yet connected
    // to a device), with the state callbacks installed.
    Result<> create(const char* client_name, const char* stream_name, pa_sample_format_t format, uint32_t channels,
                    uint32_t rate, std::function<void(const std::string&)> lost, const PulseWait& wait = {}) {
        on_lost = std::move(lost);
        auto connected = connection.connect(client_name, wait);
        if (!connected) return fail(connected.error());
        spec.format = format;
        spec.rate = rate;
        spec.channels = uint8_t(channels);
        if (channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
            return fail("The requested stream configuration is not supported by the device.");
        Connection::Lock lock(connection.loop());
        pa_context* c = connection.context();
        pa_context_set_state_callback(c, &StreamCore::on_context_state, this);
        pa_channel_map map;
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        stream = pa_stream_new(c, stream_name, &spec, &map);
        if (!stream) return fail(backend_error(pa_context_errno(c)));
        pa_stream_set_state_callback(stream, &StreamCore::on_stream_state, this);
        return {};
    }

    // Waits (holding the loop lock) until the connected stream is ready.
    Result<> wait_ready() {
        while (true) {
            pa_stream_state_t s = pa_stream_get_state(stream);
            if (s == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(s)) {
                int err = pa_context_errno(connection.context());
                if (err == PA_ERR_NOENTITY)
                    return fail("The requested device is no longer available. For example, it has been unplugged.");
                return fail(backend_error(err));
            }
            if (auto waited = connection.wait_once(); !waited) return waited;
        }
        ready = true;
        return {};
    }
};

}  // namespace

// No members of its own: what the callbacks use lives in StreamCore (see there).
struct PulseCapture::State : StreamCore {
    static void on_read(pa_stream* stream, size_t, void* self) {
        auto* s = static_cast<State*>(self);
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0) return;
            if (bytes == 0) return;
            if (data && s->on_data) s->on_data(data, bytes);  // no data: a hole, skipped
            pa_stream_drop(stream);
        }
    }
};

PulseCapture::PulseCapture(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<PulseCapture>> PulseCapture::open(const std::string& source, uint32_t channels,
                                                         uint32_t rate, bool float32, DataCallback on_data,
                                                         LostCallback on_lost, const PulseWait& wait) {
    auto state = std::make_unique<State>();
    state->on_data = std::move(on_data);
    auto created = state->create("velloran capture", "Velloran capture", float32 ? PA_SAMPLE_FLOAT32NE : PA_SAMPLE_S16NE,
                                 channels, rate, std::move(on_lost), wait);
    if (!created) return fail(created.error());
    const pa_sample_spec& spec = state->spec;
    Connection::Lock lock(state->connection.loop());
    pa_stream_set_read_callback(state->stream, &State::on_read, state.get());
    // Small fragments: buffers arrive about every 10 ms.
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.fragsize = uint32_t(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &spec));
    attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(state->stream, source.c_str(), &attr, flags) < 0)
        return fail(backend_error(pa_context_errno(state->connection.context())));
    auto ready = state->wait_ready();
    if (!ready) return fail(ready.error());
    return std::unique_ptr<PulseCapture>(new PulseCapture(std::move(state)));
}

PulseCapture::~PulseCapture() = default;

// No members of its own: what the callbacks use lives in StreamCore (see there).
struct PulsePlayback::State : StreamCore {
    // Fills what the server asks for, in as many pieces as its buffers come in.
    static void on_write(pa_stream* stream, size_t requested, void* self) {
        auto* s = static_cast<State*>(self);
        const size_t frame_bytes = pa_frame_size(&s->spec);
        while (requested >= frame_bytes) {
            void* data = nullptr;
            size_t bytes = requested;
            if (pa_stream_begin_write(stream, &data, &bytes) < 0 || !data) return;
            bytes -= bytes % frame_bytes;
            if (bytes == 0) {
                pa_stream_cancel_write(stream);
                return;
            }
            s->on_fill(data, bytes);
            if (pa_stream_write(stream, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            requested -= std::min(requested, bytes);
        }
    }
};

PulsePlayback::PulsePlayback(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<PulsePlayback>> PulsePlayback::open(const std::string& sink, uint32_t channels, uint32_t rate,
                                                           SampleType type, uint32_t latency_ms, FillCallback on_fill,
                                                           LostCallback on_lost, const PulseWait& wait) {
    pa_sample_format_t format = PA_SAMPLE_FLOAT32NE;
    if (type == SampleType::i16) format = PA_SAMPLE_S16NE;
    if (type == SampleType::i32) format = PA_SAMPLE_S32NE;
    auto state = std::make_unique<State>();
    state->on_fill = std::move(on_fill);
    auto created =
        state->create("velloran speech", "Velloran speech", format, channels, rate, std::move(on_lost), wait);
    if (!created) return fail(created.error());
    const pa_sample_spec& spec = state->spec;
    Connection::Lock lock(state->connection.loop());
    pa_stream_set_write_callback(state->stream, &State::on_write, state.get());
    // A small server buffer: what is written is heard about latency_ms later, not seconds later.
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(pa_usec_to_bytes(latency_ms * PA_USEC_PER_MSEC, &spec));
    attr.prebuf = attr.minreq = uint32_t(-1);
    attr.fragsize = uint32_t(-1);
    // Channel i goes to the device's channel i; the stream stays on its device.
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_NO_REMAP_CHANNELS | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_playback(state->stream, sink.c_str(), &attr, flags, nullptr, nullptr) < 0)
        return fail(backend_error(pa_context_errno(state->connection.context())));
    auto ready = state->wait_ready();
    if (!ready) return fail(ready.error());
    return std::unique_ptr<PulsePlayback>(new PulsePlayback(std::move(state)));
}

PulsePlayback::~PulsePlayback() = default;

}  // namespace vl::platform
