// Dictation: the sink through which a dictation session hands recognised text on to be typed
// as it arrives, or collected and pasted at the end of each utterance.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/channel.h"
#include "common/result.h"
#include "input/inject.h"
#include "llm/llm_requests.h"
#include "platform/event_target.h"
#include "stt/stt.h"

namespace vl {

// A direct sink: types or pastes with a keyboard of its own. Dropping it releases the keyboard
// (and any key it holds) without the last injection.
class DirectDictation : public DictationSink {
public:
    // The keyboard's error when it cannot be opened (no X display, no XTEST).
    static Result<std::unique_ptr<DirectDictation>> start(bool use_paste);

    // Typing mode types the text at once (unless a modifier is held); paste mode collects it.
    Result<> push_text(std::string_view text) override;
    // The end of an utterance: injects what is waiting unless a modifier is held.
    Result<> flush() override;
    // The end of the dictation: waits up to 5 s for modifiers, injects the rest; a failure is
    // only printed.
    void finish() override;

    const TextInjector& injector() const { return injector_; }

private:
    TextInjector injector_;
};

inline constexpr std::chrono::seconds dictation_translation_limit{90};
inline constexpr std::string_view translation_too_slow_text = "The translation took too long";
inline constexpr std::string_view translation_unanswered_text = "The AI model stopped before translating this";
inline constexpr std::string_view translation_thread_gone_text =
    "The translation thread stopped; dictated text was lost.";

// Waits for a translation's reply until `deadline` (monotonic); a timeout or a closed channel as
// RecvError. Tests replace it to let the 90 s pass at once.
using TranslationReplyWait = std::function<std::expected<Result<std::string>, RecvError>(
    Receiver<Result<std::string>>& reply, std::chrono::steady_clock::time_point deadline)>;

// What a translated dictation needs beyond its options: the language-model worker, and how to
// build the direct sink the translation thread types with (a keyboard of its own when empty).
struct DictationTranslation {
    LlmWorker* llm = nullptr;
    std::function<Result<std::unique_ptr<DictationSink>>(bool use_paste)> start_direct;
    TranslationReplyWait wait_reply;
};

// The sink of a dictation session, as the inference worker asks for it: direct without a
// target language, else translating: each utterance's translation is asked for as it ends (so
// that the translations of one dictation come before those of the next) and typed on the
// "dictate-translate" thread. Ending the sink returns at once: the language-model worker's record
// keeps the thread until it has typed the last utterance. Without a language-model worker the text is dictated untranslated.
Result<std::unique_ptr<DictationSink>> start_dictation_sink(EventTarget& app, const DictationOptions& options,
                                                            DictationTranslation translation = {});

// One utterance on its way to the "dictate-translate" thread: its text and the reply channel of
// the translation asked for it, or why none could be asked.
struct PendingTranslation {
    std::string text;
    Result<Receiver<Result<std::string>>> reply;
};

// The body of the "dictate-translate" thread: waits for each utterance's translation in order and
// hands the result (the original on any failure) to `direct`, then injects the rest.
void finish_dictation(EventTarget& app, const DictationTranslation& translation, std::unique_ptr<DictationSink> direct,
                      Receiver<PendingTranslation> utterances);

}  // namespace vl
