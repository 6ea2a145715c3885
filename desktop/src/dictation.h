// Dictation: the sink through which a dictation session hands recognised text on to be typed
// as it arrives, or collected and pasted at the end of each utterance.
#pragma once

#include <memory>
#include <string_view>

#include "inject.h"
#include "result.h"

namespace vl {

// A direct sink: types or pastes with a keyboard of its own. Dropping it releases the keyboard
// (and any key it holds) without the last injection.
class DirectDictation {
public:
    // The keyboard's error when it cannot be opened (no X display, no XTEST).
    static Result<std::unique_ptr<DirectDictation>> start(bool use_paste);

    // Typing mode types the text at once (unless a modifier is held); paste mode collects it.
    Result<> push_text(std::string_view text);
    // The end of an utterance: injects what is waiting unless a modifier is held.
    Result<> flush();
    // The end of the dictation: waits up to 5 s for modifiers, injects the rest; a failure is
    // only printed.
    void finish();

    const TextInjector& injector() const { return injector_; }

private:
    TextInjector injector_;
};

}  // namespace vl
