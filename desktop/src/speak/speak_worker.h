// The speak worker: the thread that turns translated sentences into sound. It takes requests
// from one channel, keeps the loaded voice and the open output between sentences, speaks one
// sentence per cycle with a backlog of at most three, and reports through "speak:status",
// "speak:progress" and "stt:notice".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/channel.h"
#include "common/result.h"
#include "platform/event_target.h"
#include "speak/basic_voice.h"
#include "speak/playback.h"
#include "speak/voice_engine.h"

namespace vl {

// One message to the speak worker.
struct SpeakRequest {
    // Get ready to speak `lang`: load the voice and open the output at once.
    struct Prepare {
        std::string lang;
        SpeakOptions options;
    };
    // Speak one sentence; `id` is the page's, echoed in "speak:progress".
    struct Speak {
        uint64_t id = 0;
        std::string lang;
        std::string text;  // trimmed, never empty
        SpeakOptions options;
        std::optional<uint64_t> translate_ms;
        std::optional<uint64_t> committed_ms;  // wall clock, milliseconds since the Unix epoch
        std::chrono::steady_clock::time_point enqueued = std::chrono::steady_clock::now();
    };
    // Drop the sentences waiting and stop playing.
    struct Stop {};
    // Release the voice and end the worker.
    struct Unload {};

    std::variant<Prepare, Speak, Stop, Unload> kind;
};

// Speaks one sentence with a loaded voice in the style chosen for it: the samples and their rate.
using SpeakSynthesizer = std::function<Result<SynthesizedAudio>(VoiceEngine& engine, std::string_view lang,
                                                                std::string_view style, std::string_view text)>;

// The basic voice through espeak-ng, the higher-quality voice through synthesize_hq_sentence.
Result<SynthesizedAudio> synthesize_sentence(VoiceEngine& engine, std::string_view lang, std::string_view style,
                                             std::string_view text);

// What the worker speaks with and plays on: the application's own by default, fakes in tests.
struct SpeakServices {
    OutputBackend* backend = &pulse_output_backend();
    SpeakSynthesizer synthesize = synthesize_sentence;
};

// The thread body. Runs until an Unload arrives or every sender of `requests` is gone; then
// closes the output, drops the voice, clears `ready` and sends "speak:status" "unloaded".
// `ready` is set after every Prepare and sentence that succeeded.
void speak_worker(EventTarget& events, std::shared_ptr<SpeakPlayback> playback,
                  std::shared_ptr<std::atomic<bool>> ready, Receiver<SpeakRequest> requests,
                  SpeakServices services);

// ---- the higher-quality voice, sentence by sentence --------------------------------------------

// The higher-quality voice as a sentence uses it: its output rate, its style made ready, one
// chunk of text spoken.
struct HqChunkVoice {
    uint32_t sample_rate = 0;
    std::function<Result<>()> read_style;
    std::function<Result<std::vector<float>>(std::string_view chunk)> synthesize;
};

// The loaded higher-quality voice speaking in `lang` with `style`.
HqChunkVoice hq_chunk_voice(HqEngine& engine, std::string_view lang, std::string_view style);

// Splits a text the voice cannot take whole into chunks of at most `max_chars` characters: whole
// pieces (text up to and including one of ! , . ; ? and their fullwidth and ideographic forms)
// joined by single spaces; a piece longer than the limit alone is split at white space, and a
// single word longer than the limit is a chunk of its own.
std::vector<std::string> split_hq_text(std::string_view text, size_t max_chars);

// One sentence: "the higher quality voice does not cover the language code {}" outside
// HQ_LANGUAGES; otherwise the style is read and the trimmed text is spoken whole when it has at
// most 300 characters (120 for "ja" and "ko"), else chunk by chunk with 0.3 s of silence between
// chunks. Any failure fails the sentence.
Result<SynthesizedAudio> synthesize_hq_sentence(const HqChunkVoice& voice, std::string_view lang,
                                                std::string_view text);

}  // namespace vl
