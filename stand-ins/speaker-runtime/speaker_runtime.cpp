// Our speaker runtime library: the ten C entry points of libnemo_speech_asr_c.so, built on the
// in-process streaming speaker model. "v3-streaming" models label audio window by window as it is
// pushed; "v3-offline" models keep the audio and label it as one clip when the stream finishes.
// One runtime frame is one model frame of 80 ms.
//
// Test knobs: VELLORAN_SPEAKER_RUNTIME_KNOBS holds comma-separated names that make calls fail or
// return odd values (create_fails, create_null, open_fails, push_fails, finish_fails, count_fails,
// segments_fails, more_segments, odd_segments, negative_frames, null_error);
// VELLORAN_SPEAKER_RUNTIME_LOG names a file that gets one line per create, destroy, open and close.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "diarization/sortformer.h"
#include "diarization/speaker_runtime_abi.h"

using namespace vl::diar;

namespace {

// Text of the latest failure on this thread. Success does not clear it, so it has meaning only
// right after a call that returned a non-zero status, read on the same thread.
thread_local std::string last_error;

// Both the list and the name are wrapped in commas so that whole names match: "push_fails" is
// found in ",open_fails,push_fails,", while "fails" alone is not. Spaces are not trimmed. The
// variable is read at each call, so a test can switch a knob between two calls.
bool knob(const char* name) {
    const char* knobs = std::getenv("VELLORAN_SPEAKER_RUNTIME_KNOBS");
    if (!knobs) return false;
    std::string list = std::string(",") + knobs + ",";
    return list.find(std::string(",") + name + ",") != std::string::npos;
}

// The file is opened for appending and closed again for each line, so a test can read it between
// calls. A file that does not open is skipped silently.
void log_call(const std::string& line) {
    const char* path = std::getenv("VELLORAN_SPEAKER_RUNTIME_LOG");
    if (!path) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

int32_t failure(int32_t status, std::string text) {
    last_error = std::move(text);
    return status;
}

// What a model handle points to. The streaming position is kept in the model and not in the
// stream, so one model serves one stream at a time.
struct RuntimeModel {
    SortformerModel model;
    bool offline;
};

// What a stream handle points to. The owner is borrowed: the model must outlive every push and
// finish, but closing the stream does not touch it.
struct RuntimeStream {
    RuntimeModel* owner;
    std::vector<float> clip;  // offline: everything pushed
    std::vector<SpeakerSegment> segments;
    int64_t frames = 0;
    int segment_calls = 0;
};

// Sample positions at 16 kHz become seconds, so 24000 gives 1.5. Speakers count from 0 in the
// model and from 1 here, because 0 means no speaker to the caller.
NativeSegment to_native(const SpeakerSegment& s) {
    return {double(s.start) / 16000.0, double(s.end) / 16000.0, int32_t(s.speaker + 1), 0};
}

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int32_t nemo_speech_diar_create(const DiarCreateParams* params, void** model) {
    // The size is compared before the later fields are read, so a caller built with another layout
    // of the structure is refused.
    if (!params || !model || params->size != sizeof(DiarCreateParams) || !params->model_path || !params->mode)
        return failure(1, "invalid create parameters");
    std::string mode = params->mode;
    if (mode != "v3-streaming" && mode != "v3-offline") return failure(2, "unknown mode " + mode);
    if (knob("create_fails")) return failure(7, "the speaker model was refused");
    // Reports success without writing the handle, so the caller keeps whatever it had stored
    // there.
    if (knob("create_null")) return 0;
    auto loaded = load_sortformer_model(params->model_path);
    if (!loaded) return failure(3, loaded.error());
    *model = new RuntimeModel{std::move(*loaded), mode == "v3-offline"};
    log_call("create " + mode);
    return 0;
}

EXPORT void nemo_speech_diar_destroy(void* model) {
    log_call("destroy");
    delete static_cast<RuntimeModel*>(model);
}

EXPORT double nemo_speech_diar_seconds_per_frame(void*) { return 0.08; }

EXPORT int32_t nemo_speech_diar_stream_open(void* model, void** stream) {
    if (!model || !stream) return failure(1, "no model");
    if (knob("open_fails")) return failure(4, "no stream today");
    auto* owner = static_cast<RuntimeModel*>(model);
    // Both branches prepare the model itself, which the new stream then shares with its owner.
    if (owner->offline)
        reset_sortformer_state(owner->model);
    else
        sortformer_live_begin(owner->model);
    *stream = new RuntimeStream{owner, {}, {}, 0, 0};
    log_call("open");
    return 0;
}

EXPORT int32_t nemo_speech_diar_stream_push_f32(void* stream, const float* samples, uint64_t count,
                                                int32_t sample_rate) {
    auto* s = static_cast<RuntimeStream*>(stream);
    // A null pointer is accepted when the count is 0, as an empty push.
    if (!s || (!samples && count)) return failure(1, "no stream");
    if (sample_rate != 16000) return failure(5, "sample rate " + std::to_string(sample_rate) + " is not 16000");
    if (knob("push_fails")) return failure(6, "push refused");
    if (s->owner->offline) {
        s->clip.insert(s->clip.end(), samples, samples + count);
        return 0;
    }
    auto got = sortformer_live_push(s->owner->model, std::span(samples, count));
    if (!got) return failure(8, got.error().text());
    s->segments.insert(s->segments.end(), got->begin(), got->end());
    // Rounds down to whole frames: at 1280 samples per frame, an offset of 3000 gives 2. The
    // finish call rounds up and gives 3.
    s->frames = int64_t(s->owner->model.sample_offset / kSamplesPerModelFrame);
    return 0;
}

EXPORT int32_t nemo_speech_diar_stream_finish(void* stream) {
    auto* s = static_cast<RuntimeStream*>(stream);
    if (!s) return failure(1, "no stream");
    if (knob("finish_fails")) return failure(9, "finish refused");
    SortformerModel& model = s->owner->model;
    // Offline, the segments first appear here. Streaming, the flush adds what is left to those
    // already collected by the pushes.
    auto got = s->owner->offline ? sortformer_diarize_clip(model, s->clip) : sortformer_live_flush(model);
    if (!got) return failure(8, got.error().text());
    s->segments.insert(s->segments.end(), got->begin(), got->end());
    const uint64_t samples = s->owner->offline ? s->clip.size() : model.sample_offset;
    s->frames = int64_t((samples + kSamplesPerModelFrame - 1) / kSamplesPerModelFrame);
    return 0;
}

EXPORT void nemo_speech_diar_stream_close(void* stream) {
    log_call("close");
    delete static_cast<RuntimeStream*>(stream);
}

EXPORT int64_t nemo_speech_diar_frame_count(void* stream) {
    auto* s = static_cast<RuntimeStream*>(stream);
    if (!s) return -1;
    return knob("negative_frames") ? -5 : s->frames;
}

// Meant to be called twice: a null buffer asks for the number of segments, then a buffer of that
// capacity receives them.
EXPORT int32_t nemo_speech_diar_segments(void* stream, int32_t, NativeSegment* out, uint64_t capacity,
                                         uint64_t* count) {
    auto* s = static_cast<RuntimeStream*>(stream);
    if (!s || !count) return failure(1, "no stream");
    ++s->segment_calls;
    // This knob hits only the counting call and the next one only the copying call, so a test can
    // fail either half.
    if (!out && knob("count_fails")) return failure(10, "segments unavailable");
    if (out && knob("segments_fails")) return failure(11, "segments lost");
    std::vector<NativeSegment> all;
    for (const auto& seg : s->segments) all.push_back(to_native(seg));
    // The odd entries follow the real ones in both calls, so the count and the copy agree.
    if (knob("odd_segments")) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        all.push_back({1.0, 2.0, 0, 0});     // speaker 0: not a speaker
        all.push_back({3.0, 3.0, 1, 0});     // empty
        all.push_back({nan, 4.0, 1, 0});     // NaN start
        all.push_back({5.0, nan, 2, 0});     // NaN end
        all.push_back({-0.5, 0.25, 3, 0});   // negative start: from 0
        all.push_back({6.0, 7.0, -2, 0});    // negative speaker
    }
    if (!out) {
        *count = all.size();
        return 0;
    }
    // A short buffer cuts the list and the count says what was written: 5 segments with a capacity
    // of 2 report 2. With more_segments the count exceeds what was copied.
    const uint64_t written = std::min<uint64_t>(capacity, all.size());
    std::memcpy(out, all.data(), size_t(written) * sizeof(NativeSegment));
    *count = knob("more_segments") ? all.size() + 5 : written;
    return 0;
}

#ifndef SPEAKER_RUNTIME_WITHOUT_LAST_ERROR
// The pointer belongs to this thread's string and holds until the next failure on the same thread
// changes it.
EXPORT const char* nemo_speech_asr_last_error() { return knob("null_error") ? nullptr : last_error.c_str(); }
#endif
