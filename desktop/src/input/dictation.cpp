#include "dictation.h"

#include "diag.h"

namespace vl {

Result<std::unique_ptr<DirectDictation>> DirectDictation::start(bool use_paste) {
    auto keyboard = Keyboard::open();
    if (!keyboard) return fail(keyboard.error());
    auto sink = std::make_unique<DirectDictation>();
    sink->injector_.keyboard = std::move(*keyboard);
    sink->injector_.use_paste = use_paste;
    return sink;
}

Result<> DirectDictation::push_text(std::string_view text) {
    if (injector_.use_paste) {
        injector_.paste_buffer.append(text);
        return {};
    }
    injector_.type_buffer.append(text);
    return inject_text(injector_, false);
}

Result<> DirectDictation::flush() { return inject_text(injector_, false); }

void DirectDictation::finish() {
    if (auto injected = inject_final(injector_); !injected) diagf("dictate", "final injection failed: {}", injected.error());
}

Result<std::unique_ptr<DictationSink>> start_dictation_sink(EventTarget&, const DictationOptions& options) {
    auto sink = DirectDictation::start(options.use_paste);
    if (!sink) return fail(sink.error());
    return std::unique_ptr<DictationSink>(std::move(*sink));
}

}  // namespace vl
