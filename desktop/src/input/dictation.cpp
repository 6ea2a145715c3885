#include "dictation.h"

#include <fmt/format.h>
#include <thread>

#include "diag.h"
#include "events.h"
#include "llm.h"
#include "text.h"
#include "thread.h"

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

namespace {

// Collects each utterance and hands it to the "dictate-translate" thread, which types it.
class TranslatingDictation : public DictationSink {
public:
    TranslatingDictation(Sender<std::string> translator_tx, std::thread translator)
        : translator_tx_(std::move(translator_tx)), translator_(std::move(translator)) {}
    ~TranslatingDictation() override {
        translator_tx_.reset();
        if (translator_.joinable()) translator_.detach();
    }

    Result<> push_text(std::string_view text) override {
        text_buffer_.append(text);
        return {};
    }

    Result<> flush() override {
        std::string text = std::exchange(text_buffer_, {});
        if (trim_white_space(text).empty()) return {};
        if (!translator_tx_.send(std::move(text))) return fail(std::string(translation_thread_gone_text));
        return {};
    }

    void finish() override {
        translator_tx_.reset();
        if (translator_.joinable()) translator_.join();
    }

private:
    Sender<std::string> translator_tx_;
    std::string text_buffer_;
    std::thread translator_;
};

std::expected<Result<std::string>, RecvError> wait_until(Receiver<Result<std::string>>& reply,
                                                         std::chrono::steady_clock::time_point deadline) {
    return reply.recv_for(deadline - std::chrono::steady_clock::now());
}

// The translation of one utterance, or why there is none.
Result<std::string> translate_utterance(EventTarget& app, const DictationTranslation& translation,
                                        const std::string& lang, std::string_view trimmed) {
    auto [reply_tx, reply_rx] = make_channel<Result<std::string>>();
    LlmRequest request{LlmRequest::DictationTranslate{std::string(trimmed), lang, std::move(reply_tx)}};
    if (auto sent = submit_llm_request(*translation.llm, app, std::move(request)); !sent) return fail(sent.error());
    const auto deadline = std::chrono::steady_clock::now() + dictation_translation_limit;
    auto reply = translation.wait_reply ? translation.wait_reply(reply_rx, deadline) : wait_until(reply_rx, deadline);
    // A late reply goes nowhere: the receiving end closes here. A worker that will not serve the
    // request (unloaded, say) answers with its reason; a closed channel is a worker that ended.
    if (!reply) {
        return fail(std::string(reply.error() == RecvError::timeout ? translation_too_slow_text
                                                                    : translation_unanswered_text));
    }
    return std::move(*reply);
}

}  // namespace

void finish_dictation(EventTarget& app, const DictationTranslation& translation, std::unique_ptr<DictationSink> direct,
                      std::string target_lang, Receiver<std::string> texts) {
    bool noticed = false;
    auto notice = [&](std::string message) {
        if (noticed) return;
        noticed = true;
        (void)emit_event(app, "inject:error", nlohmann::json{{"message", std::move(message)}});
    };
    while (auto text = texts.recv()) {
        const std::string_view trimmed = trim_white_space(*text);
        std::string output = *text;
        auto translated = translate_utterance(app, translation, target_lang, trimmed);
        if (!translated) {
            diagf("dictate", "translation failed, typing the original: {}", translated.error());
            notice(fmt::format("Couldn't translate what you said ({}). Typed it as spoken instead.", translated.error()));
        } else if (auto result = trim_white_space(*translated); !result.empty()) {
            // The translation keeps the single spaces that joined the utterance to its neighbours.
            output = trimmed.data() != text->data() ? " " : "";
            output += result;
            if (text->data() + text->size() != trimmed.data() + trimmed.size()) output += ' ';
        }
        auto injected = direct->push_text(output);
        if (injected) injected = direct->flush();
        if (!injected) {
            diagf("dictate", "injection failed: {}", injected.error());
            notice(injected.error());
        }
    }
    direct->finish();
}

Result<std::unique_ptr<DictationSink>> start_dictation_sink(EventTarget& app, const DictationOptions& options,
                                                            DictationTranslation translation) {
    Result<std::unique_ptr<DictationSink>> direct;
    if (translation.start_direct) {
        direct = translation.start_direct(options.use_paste);
    } else if (auto sink = DirectDictation::start(options.use_paste)) {
        direct = std::unique_ptr<DictationSink>(std::move(*sink));
    } else {
        direct = fail(sink.error());
    }
    if (!direct) return fail(direct.error());
    if (!options.target_lang || !translation.llm) return std::move(*direct);

    auto [texts_tx, texts_rx] = make_channel<std::string>();
    auto thread = start_thread(
        "dictate-translate", [&app, translation, direct = std::move(*direct), lang = *options.target_lang,
                              texts = std::move(texts_rx)] mutable {
            finish_dictation(app, translation, std::move(direct), std::move(lang), std::move(texts));
        });
    if (!thread) return fail(fmt::format("failed to start the translation thread: {}", thread.error()));
    return std::unique_ptr<DictationSink>(std::make_unique<TranslatingDictation>(std::move(texts_tx), std::move(*thread)));
}

}  // namespace vl
