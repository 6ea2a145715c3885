#include "input/dictation.h"

#include <fmt/format.h>
#include <thread>

#include "common/diag.h"
#include "common/text.h"
#include "common/thread.h"
#include "core/events.h"
#include "llm/llm.h"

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

// Asks for the translation of one utterance; the channel its reply comes on.
Result<Receiver<Result<std::string>>> ask_translation(EventTarget& app, LlmWorker& llm, const std::string& lang,
                                                      std::string_view trimmed) {
    auto [reply_tx, reply_rx] = make_channel<Result<std::string>>();
    LlmRequest request{LlmRequest::DictationTranslate{std::string(trimmed), lang, std::move(reply_tx)}};
    if (auto sent = submit_llm_request(llm, app, std::move(request)); !sent) return fail(sent.error());
    return std::move(reply_rx);
}

// Collects each utterance, asks for its translation and hands both to the "dictate-translate"
// thread, which types it. The end of the dictation (finish, or dropping the sink) hands the
// thread to the language-model worker's record, so that the session ends at once while the
// thread types what is still being translated.
class TranslatingDictation : public DictationSink {
public:
    TranslatingDictation(EventTarget& app, LlmWorker& llm, std::string lang, Sender<PendingTranslation> translator_tx,
                         std::thread translator, std::shared_ptr<const std::atomic<bool>> translator_done)
        : app_(app),
          llm_(llm),
          lang_(std::move(lang)),
          translator_tx_(std::move(translator_tx)),
          translator_(std::move(translator)),
          translator_done_(std::move(translator_done)) {}
    ~TranslatingDictation() override { hand_over(); }

    Result<> push_text(std::string_view text) override {
        text_buffer_.append(text);
        return {};
    }

    Result<> flush() override {
        std::string text = std::exchange(text_buffer_, {});
        const std::string_view trimmed = trim_white_space(text);
        if (trimmed.empty()) return {};
        auto reply = ask_translation(app_, llm_, lang_, trimmed);
        // A translation nobody will wait for is dropped by the worker.
        if (!translator_tx_.send({std::move(text), std::move(reply)}))
            return fail(std::string(translation_thread_gone_text));
        return {};
    }

    void finish() override { hand_over(); }

private:
    void hand_over() {
        translator_tx_.reset();
        if (translator_.joinable()) llm_.dictation_threads.keep(std::move(translator_), translator_done_);
    }

    EventTarget& app_;
    LlmWorker& llm_;
    std::string lang_;
    Sender<PendingTranslation> translator_tx_;
    std::string text_buffer_;
    std::thread translator_;
    std::shared_ptr<const std::atomic<bool>> translator_done_;
};

std::expected<Result<std::string>, RecvError> wait_until(Receiver<Result<std::string>>& reply,
                                                         std::chrono::steady_clock::time_point deadline) {
    return reply.recv_for(deadline - std::chrono::steady_clock::now());
}

// The translation of one utterance, or why there is none. The wait is counted from when the
// utterances before it are typed.
Result<std::string> await_translation(const DictationTranslation& translation,
                                      Result<Receiver<Result<std::string>>> reply) {
    if (!reply) return fail(reply.error());
    const auto deadline = std::chrono::steady_clock::now() + dictation_translation_limit;
    auto got = translation.wait_reply ? translation.wait_reply(*reply, deadline) : wait_until(*reply, deadline);
    // A late reply goes nowhere: the receiving end closes here, and the worker skips or stops a
    // translation nobody waits for. A worker that will not serve the request (unloaded, say)
    // answers with its reason; a closed channel is a worker that ended.
    if (!got) {
        return fail(std::string(got.error() == RecvError::timeout ? translation_too_slow_text
                                                                  : translation_unanswered_text));
    }
    return std::move(*got);
}

}  // namespace

void finish_dictation(EventTarget& app, const DictationTranslation& translation, std::unique_ptr<DictationSink> direct,
                      Receiver<PendingTranslation> utterances) {
    bool noticed = false;
    auto notice = [&](std::string message) {
        if (noticed) return;
        noticed = true;
        (void)emit_event(app, "inject:error", nlohmann::json{{"message", std::move(message)}});
    };
    while (auto utterance = utterances.recv()) {
        const std::string& text = utterance->text;
        const std::string_view trimmed = trim_white_space(text);
        std::string output = text;
        auto translated = await_translation(translation, std::move(utterance->reply));
        if (!translated) {
            diagf("dictate", "translation failed, typing the original: {}", translated.error());
            notice(fmt::format("Couldn't translate what you said ({}). Typed it as spoken instead.", translated.error()));
        } else if (auto result = trim_white_space(*translated); !result.empty()) {
            // The translation keeps the single spaces that joined the utterance to its neighbours.
            output.clear();
            if (trimmed.data() != text.data()) output += ' ';
            output += result;
            if (text.data() + text.size() != trimmed.data() + trimmed.size()) output += ' ';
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

    auto [utterances_tx, utterances_rx] = make_channel<PendingTranslation>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto previous = translation.llm->dictation_threads.queue_behind(done);
    auto thread = start_thread("dictate-translate", [&app, translation, direct = std::move(*direct),
                                                     utterances = std::move(utterances_rx), previous, done] mutable {
        // The earlier dictation's last utterances are typed before this one's first.
        if (previous) previous->wait(false);
        finish_dictation(app, translation, std::move(direct), std::move(utterances));
        done->store(true);
        done->notify_all();
    });
    if (!thread) {
        done->store(true);
        done->notify_all();
        return fail(fmt::format("failed to start the translation thread: {}", thread.error()));
    }
    return std::unique_ptr<DictationSink>(std::make_unique<TranslatingDictation>(
        app, *translation.llm, *options.target_lang, std::move(utterances_tx), std::move(*thread), std::move(done)));
}

}  // namespace vl
