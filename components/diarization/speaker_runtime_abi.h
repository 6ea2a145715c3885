// The C interface of the speaker runtime library (libnemo_speech_asr_c.so): its records and the
// signatures of its ten entry points, shared by the speaker worker and our runtime library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vl::diar {

// 56 bytes, passed to nemo_speech_diar_create.
struct DiarCreateParams {
    uint64_t size;           // 56
    const char* model_path;  // NUL-terminated UTF-8
    int32_t thread_count;    // -1: the runtime's default
    int32_t reserved_20;
    const char* mode;        // "v3-streaming" or "v3-offline"
    int32_t chunk_frames;    // 25 streaming, 0 offline
    int32_t lookahead_frames;  // 5 streaming, 0 offline
    int32_t flags;           // all bits set
    uint8_t zero[12];
};
static_assert(sizeof(DiarCreateParams) == 56);
static_assert(offsetof(DiarCreateParams, mode) == 24 && offsetof(DiarCreateParams, flags) == 40);

// 24 bytes: one segment in seconds, speaker counted from 1.
struct NativeSegment {
    double start;
    double end;
    int32_t speaker;
    int32_t padding;
};
static_assert(sizeof(NativeSegment) == 24);

using DiarCreateFn = int32_t(const DiarCreateParams* params, void** model);
using DiarDestroyFn = void(void* model);
using DiarSecondsPerFrameFn = double(void* model);
using DiarStreamOpenFn = int32_t(void* model, void** stream);
using DiarStreamPushFn = int32_t(void* stream, const float* samples, uint64_t count, int32_t sample_rate);
using DiarStreamFinishFn = int32_t(void* stream);
using DiarStreamCloseFn = void(void* stream);
using DiarFrameCountFn = int64_t(void* stream);
using DiarSegmentsFn = int32_t(void* stream, int32_t reserved, NativeSegment* out, uint64_t capacity, uint64_t* count);
using AsrLastErrorFn = const char*();

}  // namespace vl::diar
