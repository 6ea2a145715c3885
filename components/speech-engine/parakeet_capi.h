// The C interface of the streaming speech-engine library, as function types. The binding
// resolves these by name; our stand-in library defines them with exactly these types.
//
// Every returned text is NUL-terminated UTF-8 owned by the library and given back with
// parakeet_capi_free_string; parakeet_capi_last_error's text stays the library's own.
#pragma once

#include <cstdint>

namespace vl::capi {

using AbiVersionFn = int32_t();
using LoadFn = void*(const char* model_path);
using FreeFn = void(void* model);
// model, samples, sample count, sample rate in Hz, always 0, language or null.
using TranscribePcmLangFn = char*(void* model, const float* samples, int32_t count, int32_t rate, int32_t zero,
                                  const char* language);
using TranscribePathJsonFn = char*(void* model, const char* path, int32_t zero, const char* language);
// model, samples of all clips back to back, clip lengths, clip count, rate, always 0, language or null.
using TranscribePcmBatchJsonLangFn = char*(void* model, const float* samples, const int32_t* lengths,
                                           int32_t clips, int32_t rate, int32_t zero, const char* language);
using StreamBeginLangFn = void*(void* model, const char* language);
// stream, samples at 16 kHz, count, end-of-utterance flag (set to 0 by the caller, non-zero = ended).
using StreamFeedFn = char*(void* stream, const float* samples, int32_t count, int32_t* end_of_utterance);
using StreamFinalizeFn = char*(void* stream);
using StreamDrainEventsFn = void*(void* stream);
using FreeEventsFn = void(void* events);
using StreamFreeFn = void(void* stream);
using FreeStringFn = void(char* text);
using LastErrorFn = const char*(void* model);

// The lowest ABI version the binding accepts.
inline constexpr int32_t required_abi_version = 5;

}  // namespace vl::capi
