// Dictation: the sink through which a dictation session hands recognised text on to be typed
// as it arrives, or collected and pasted at the end of each utterance.
#pragma once

#include <memory>
#include <string_view>

#include "inject.h"
#include "result.h"
#include "stt.h"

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

// The sink of a dictation session, as the inference worker asks for it. A translated
// dictation needs the language model, which this build does not have: its text is dictated
// untranslated, as when a translation fails.
Result<std::unique_ptr<DictationSink>> start_dictation_sink(EventTarget& app, const DictationOptions& options);

}  // namespace vl
