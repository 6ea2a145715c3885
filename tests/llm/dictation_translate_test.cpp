// Translated dictation on the real worker and the generated translation model: what the
// "dictate-translate" thread types into a recording sink, and the notices it raises.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/thread.h"
#include "core/settings.h"
#include "input/dictation.h"
#include "llm_support.h"
#include "shell/live.h"

namespace vl::test {
namespace {

using namespace std::chrono_literals;
using Typed = std::vector<std::string>;

constexpr const char* small_translation = "Bonjour from the small model.";

// Records what the translation thread hands on, one entry per flushed utterance, then "finish".
struct Recording {
    std::mutex mutex;
    std::condition_variable changed;
    std::string pending;
    Typed typed;
    std::optional<std::string> inject_error;

    Typed snapshot() {
        std::lock_guard lock(mutex);
        return typed;
    }
    // What was typed once `dictations` dictations have finished (waiting at most 60 s).
    Typed wait_finished(size_t dictations = 1) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 60s, [&] { return size_t(std::ranges::count(typed, "finish")) >= dictations; });
        return typed;
    }
};

class RecordingSink : public DictationSink {
public:
    explicit RecordingSink(std::shared_ptr<Recording> recording) : recording_(std::move(recording)) {}
    Result<> push_text(std::string_view text) override {
        std::lock_guard lock(recording_->mutex);
        recording_->pending.append(text);
        return {};
    }
    Result<> flush() override {
        std::lock_guard lock(recording_->mutex);
        if (recording_->inject_error) return fail(*recording_->inject_error);
        recording_->typed.push_back(std::exchange(recording_->pending, {}));
        recording_->changed.notify_all();
        return {};
    }
    void finish() override {
        std::lock_guard lock(recording_->mutex);
        recording_->typed.push_back("finish");
        recording_->changed.notify_all();
    }

private:
    std::shared_ptr<Recording> recording_;
};

struct Dictation {
    LlmFolder folder;
    EventLog events;
    LlmWorker worker;
    std::shared_ptr<Recording> recording = std::make_shared<Recording>();
    TranslationReplyWait wait_reply;

    explicit Dictation(bool with_model = true) {
        folder.install_runtime();
        if (with_model) folder.install_model(small_model);
    }
    ~Dictation() { end_worker(worker, events); }

    std::unique_ptr<DictationSink> start() {
        DictationTranslation translation{&worker,
                                         [recording = recording](bool) -> Result<std::unique_ptr<DictationSink>> {
                                             return std::make_unique<RecordingSink>(recording);
                                         },
                                         wait_reply};
        auto sink = start_dictation_sink(events, DictationOptions{false, "fr"}, translation);
        EXPECT_TRUE(sink) << sink.error();
        return sink ? std::move(*sink) : nullptr;
    }

    // Dictates the utterances, one flush each, finishes, and waits until the last is typed.
    Typed dictate(const std::vector<std::string>& utterances) {
        auto sink = start();
        if (!sink) return {};
        for (const auto& text : utterances) {
            EXPECT_TRUE(sink->push_text(text));
            EXPECT_TRUE(sink->flush());
        }
        sink->finish();
        return recording->wait_finished();
    }

    std::vector<std::string> notices() const {
        std::vector<std::string> out;
        for (const auto& [name, payload] : events.events())
            if (name == "inject:error") out.push_back(payload["message"].get<std::string>());
        return out;
    }
};

std::string couldnt_translate(const std::string& error) {
    return "Couldn't translate what you said (" + error + "). Typed it as spoken instead.";
}

// Spaces around an utterance survive its translation; blank utterances are not sent; pieces of
// one utterance go as one; every queued translation is typed, in order.
TEST(DictationTranslate, TypesEachUtteranceTranslatedInOrder) {
    Dictation d;
    auto sink = d.start();
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->push_text(" hello "));
    ASSERT_TRUE(sink->flush());
    ASSERT_TRUE(sink->push_text(" \n\t"));
    ASSERT_TRUE(sink->flush());
    ASSERT_TRUE(sink->push_text("good"));
    ASSERT_TRUE(sink->push_text(" night"));
    ASSERT_TRUE(sink->flush());
    sink->finish();
    const std::string translated = small_translation;
    EXPECT_EQ(d.recording->wait_finished(), (Typed{" " + translated + " ", translated, "finish"}));
    EXPECT_TRUE(d.notices().empty());
}

// Ending a dictation returns while its translations are held, and a new dictation starts at
// once; when they are let go, the earlier utterances are typed first, in order.
TEST(DictationTranslate, EndingReturnsAtOnceAndThePendingUtterancesAreTypedLater) {
    Dictation d;
    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    bool held = true;
    d.wait_reply = [&](Receiver<Result<std::string>>& reply,
                       std::chrono::steady_clock::time_point) -> std::expected<Result<std::string>, RecvError> {
        std::unique_lock lock(gate_mutex);
        gate_changed.wait(lock, [&] { return !held; });
        auto got = reply.recv();
        if (!got) return std::unexpected(RecvError::closed);
        return std::move(*got);
    };
    auto let_go = [&] {
        std::lock_guard lock(gate_mutex);
        held = false;
        gate_changed.notify_all();
    };

    auto first = d.start();
    ASSERT_TRUE(first);
    for (const char* text : {" one ", "two "}) {
        ASSERT_TRUE(first->push_text(text));
        ASSERT_TRUE(first->flush());
    }
    auto ended = std::async(std::launch::async, [&] { first->finish(); });
    const bool returned = ended.wait_for(60s) == std::future_status::ready;
    const Typed typed_when_ended = d.recording->snapshot();
    std::unique_ptr<DictationSink> next;
    if (returned) {
        next = d.start();
        EXPECT_TRUE(next && next->push_text("three") && next->flush());
    }
    let_go();
    ended.wait();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(typed_when_ended.empty());
    if (next) next->finish();

    const std::string t = small_translation;
    EXPECT_EQ(d.recording->wait_finished(returned ? 2 : 1),
              returned ? (Typed{" " + t + " ", t + " ", "finish", t, "finish"}) : (Typed{" " + t + " ", t + " ", "finish"}));
    EXPECT_TRUE(d.notices().empty());
}

// A refusal types the original of every utterance, with one notice for the dictation.
TEST(DictationTranslate, WithoutTheModelTypesTheOriginalWithOneNotice) {
    Dictation d(false);
    EXPECT_EQ(d.dictate({" hello ", "world"}), (Typed{" hello ", "world", "finish"}));
    EXPECT_EQ(d.notices(),
              (std::vector<std::string>{couldnt_translate(
                  "The translation model is not downloaded yet. Download it in Settings first")}));
}

// What the wait for the reply brings, after the real reply has come: a timeout (the 90 s pass
// first, and the late reply is dropped), a blank translation, an error reply.
TEST(DictationTranslate, TheOriginalIsTypedWhenNoUsableTranslationComes) {
    struct Case {
        const char* name;
        std::expected<Result<std::string>, RecvError> outcome;
        std::vector<std::string> notices;
    };
    const std::vector<Case> cases = {
        {"timeout", std::unexpected(RecvError::timeout), {couldnt_translate("The translation took too long")}},
        {"closed", std::unexpected(RecvError::closed), {couldnt_translate("The AI model stopped before translating this")}},
        {"blank", Result<std::string>(" \n "), {}},
        {"error reply", Result<std::string>(fail("decode failed")), {couldnt_translate("decode failed")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dictation d;
        std::vector<std::chrono::steady_clock::duration> limits;
        d.wait_reply = [&](Receiver<Result<std::string>>& reply, std::chrono::steady_clock::time_point deadline) {
            limits.push_back(deadline - std::chrono::steady_clock::now());
            auto late = reply.recv();
            EXPECT_TRUE(late && *late);
            return c.outcome;
        };
        EXPECT_EQ(d.dictate({" hello ", "again"}), (Typed{" hello ", "again", "finish"}));
        EXPECT_EQ(d.notices(), c.notices);
        ASSERT_EQ(limits.size(), 2u);
        for (auto limit : limits) {
            EXPECT_GT(limit, 89s);
            EXPECT_LE(limit, 90s);
        }
    }
}

// A translation longer than its limit is never typed cut short: the original of each utterance
// is, with the one notice.
TEST(DictationTranslate, ATranslationCutAtItsLimitTypesTheOriginal) {
    ScopedEnv threads("LLM_RS_THREADS", one_thread);
    Dictation d(false);
    d.folder.install_model(small_model, endless_models_dir);
    EXPECT_EQ(d.dictate({" hello ", "world"}), (Typed{" hello ", "world", "finish"}));
    EXPECT_EQ(d.notices(), (std::vector<std::string>{couldnt_translate("The translation was cut short")}));
}

// Injection failures and translation failures share the one notice of a dictation.
TEST(DictationTranslate, InjectionFailuresShareTheNotice) {
    Dictation d(false);
    d.recording->inject_error = "no keyboard";
    EXPECT_EQ(d.dictate({"one", "two"}), (Typed{"finish"}));
    EXPECT_EQ(d.notices(), (std::vector<std::string>{couldnt_translate(
                               "The translation model is not downloaded yet. Download it in Settings first")}));

    Dictation typed;
    typed.recording->inject_error = "no keyboard";
    EXPECT_EQ(typed.dictate({"one", "two"}), (Typed{"finish"}));
    EXPECT_EQ(typed.notices(), (std::vector<std::string>{"no keyboard"}));
}

TEST(DictationTranslate, ARefusedThreadFailsTheStart) {
    Dictation d;
    auto previous = replace_thread_factory([](std::function<void()>) -> Result<std::thread> {
        return fail(thread_refusal_text("Resource temporarily unavailable"));
    });
    DictationTranslation translation{&d.worker, [](bool) -> Result<std::unique_ptr<DictationSink>> {
                                         return std::make_unique<RecordingSink>(std::make_shared<Recording>());
                                     }, {}};
    auto sink = start_dictation_sink(d.events, DictationOptions{false, "fr"}, translation);
    replace_thread_factory(previous);
    ASSERT_FALSE(sink);
    EXPECT_EQ(sink.error(),
              "failed to start the translation thread: unable to create a thread: Resource temporarily unavailable");
}

// A translated dictation is asked for only when a translation model can serve it.
TEST(DictationTranslate, OptionsAskForTranslationOnlyWhenAModelIsInstalled) {
    Settings settings;
    settings.dictateTranslated = true;
    settings.translateLang = "fr";
    {
        LlmFolder folder;
        folder.install_runtime();
        EXPECT_EQ(dictation_options(settings).target_lang, std::nullopt);
        folder.install_model(small_model);
        EXPECT_EQ(dictation_options(settings).target_lang, "fr");
        settings.dictateTranslated = false;
        EXPECT_EQ(dictation_options(settings).target_lang, std::nullopt);
    }
}

}  // namespace
}  // namespace vl::test
