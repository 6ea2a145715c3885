// The language-model worker on the real runtime and the generated catalogue models: every
// request kind end to end, its statuses, request order, unloading, a runtime that cannot be
// bound, and warming up.
#include <gtest/gtest.h>

#include "llm/llm.h"
#include "llm/llm_worker.h"
#include "llm_support.h"
#include "tests/engines/few_cpus.h"

namespace vl::test::worker_test {
namespace {

using nlohmann::json;

// Each model gives one fixed answer of its own, so the text alone tells a test which model served
// a request. The comparisons below are exact: a change in what the generated models say has to be
// matched here.
const std::string small_text = "Bonjour from the small model.";
const std::string better_text = "Bonjour from the better model.";
const std::string assistant_text = "A note from the assistant.";
const std::string unloaded_text = "The AI model was unloaded before this request ran.";

// The id is more than a label, since it decides whether the translation keeps its place in the
// queue or waits as a live line. The text "Good morning" is 12 characters long, and a later test
// looks for that number in the worker's diagnostics.
LlmRequest translate(uint64_t id, std::optional<std::string> context = std::nullopt) {
    return {LlmRequest::Translate{id, std::nullopt, "fr", "Good morning", std::move(context)}};
}
LlmRequest explain(uint64_t id) {
    return {LlmRequest::Explain{id, "break a leg", "We are on stage.", "Hals- und Beinbruch", "de"}};
}
LlmRequest summarize(uint64_t id, std::string text = "We met. We agreed.") {
    return {LlmRequest::Summarize{id, std::move(text)}};
}
// The answer goes to the given sender and not to the event log, so a dictation never shows up
// among the result events. The sender is moved in, and the test keeps only the receiving end.
LlmRequest dictation(Sender<Result<std::string>> reply) {
    return {LlmRequest::DictationTranslate{"Good morning", "fr", std::move(reply)}};
}

// "<event> <id> <ok> <text or error> <ms: set or null>[ cut]" for every result event.
std::vector<std::string> result_lines(const EventLog& events) {
    // A summary with id 3, the text "A" and no time becomes "llm:summary 3 ok A ms:null". The time
    // itself varies from run to run, so the line records only that it is an unsigned number;
    // anything else turns into " ms:bad" and fails the caller's comparison.
    std::vector<std::string> lines;
    for (const auto& [name, p] : events.results()) {
        // The six fields are id, ok, text, error, ms and cut. An added or dropped field fails here
        // even when the line built below would look right.
        EXPECT_EQ(p.size(), 6u);
        const json& said = p["ok"].get<bool>() ? p["text"] : p["error"];
        // Exactly one of text and error carries a value, and the other has to be present as null.
        EXPECT_TRUE((p["ok"].get<bool>() ? p["error"] : p["text"]).is_null());
        lines.push_back(name + " " + std::to_string(p["id"].get<uint64_t>()) + " " +
                        (p["ok"].get<bool>() ? "ok " : "failed ") + said.get<std::string>() +
                        (p["ms"].is_null() ? " ms:null" : p["ms"].is_number_unsigned() ? " ms" : " ms:bad") +
                        (p["cut"].get<bool>() ? " cut" : ""));
    }
    return lines;
}

// This does not wait, so call it only once the worker has finished or a later request is known to
// be answered. A missing reply becomes a failure with its own text, which then shows up in the
// failed comparison.
Result<std::string> reply_of(Receiver<Result<std::string>>& replies) {
    auto reply = replies.try_recv();
    if (!reply) return fail("(no reply)");
    return *reply;
}

// Runs the worker body on this thread over requests queued beforehand.
void run_worker(LlmWorkerConfig config, EventLog& events, std::vector<LlmRequest> requests,
                std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(false)) {
    // The sender lives until this function returns, so the worker does not see a closed channel.
    // The queues passed in here end the run in one of two ways: with an Unload, or with a runtime
    // that cannot be bound.
    auto [sender, receiver] = make_channel<LlmRequest>();
    // Queueing everything before the worker starts makes its choice of order repeatable, because
    // it finds the whole backlog at once.
    for (auto& r : requests) (void)sender.send(std::move(r));
    llm_worker(std::move(config), events, std::move(receiver), std::move(alive));
}

TEST(LlmWorker, ServesEveryKindInRequestOrder) {
    LlmFolder folder;
    folder.install_runtime();
    for (const char* model : {small_model, better_model, assistant_model}) folder.install_model(model);
    // The choice has to be on disk before the first request, because a worker reads it when it
    // starts. Here "good" picks the small model although the better one is installed too.
    folder.write_settings(R"({"translateModel":"good"})");
    LlmWorker worker;
    EventLog events;
    auto [reply, replies] = make_channel<Result<std::string>>();
    // Panel translations (ids from 800000 up) keep their turn; live lines' would wait.
    ASSERT_TRUE(submit_llm_request(worker, events, translate(900001)));
    EXPECT_EQ(worker.threads_running->load(), 1);  // busy from the start, before the runtime is bound
    ASSERT_TRUE(submit_llm_request(worker, events, explain(2)));
    ASSERT_TRUE(submit_llm_request(worker, events, summarize(3)));
    ASSERT_TRUE(submit_llm_request(worker, events, dictation(std::move(reply))));
    ASSERT_TRUE(submit_llm_request(worker, events, translate(900004, "Hello.")));
    // The second translation is the last request queued, so its event means the earlier ones have
    // been answered, including the dictation, whose reply can then be read without waiting.
    ASSERT_TRUE(events.wait_for("llm:translated", 2));
    EXPECT_TRUE(worker.worker_alive->load());
    EXPECT_EQ(result_lines(events), (std::vector<std::string>{
                                        "llm:translated 900001 ok " + small_text + " ms",
                                        "llm:explained 2 ok " + assistant_text + " ms:null",
                                        "llm:summary 3 ok " + assistant_text + " ms:null",
                                        "llm:translated 900004 ok " + small_text + " ms",
                                    }));
    EXPECT_EQ(reply_of(replies), small_text);

    // The log is complete only after the worker has ended: the last "ready" follows the last
    // result, and "unloaded" comes after that.
    end_worker(worker, events);
    EXPECT_FALSE(worker.worker_alive->load());
    // The first "loading", "ready" pair is the runtime being bound. The first translation and the
    // explanation each add "working", "loading", "ready", because each needs a model not yet
    // loaded. The other three requests find theirs in memory and add only "working", "ready". With
    // "unloaded" that makes 2 + 6 + 6 + 1 = 15 statuses.
    EXPECT_EQ(events.statuses(),
              (std::vector<std::string>{"loading", "ready", "working", "loading", "ready", "working", "loading",
                                        "ready", "working", "ready", "working", "ready", "working", "ready",
                                        "unloaded"}));
}

TEST(LlmWorker, ANewWorkerRereadsTheTranslationModelChoice) {
    LlmFolder folder;
    folder.install_runtime();
    for (const char* model : {small_model, better_model}) folder.install_model(model);
    LlmWorker worker;
    // Without a setting the better model translates. The value is matched with its case, so "Good"
    // is not "good" and gives the same result as no setting.
    struct Case {
        const char* settings;
        std::string answer;
    } cases[] = {{"{}", better_text}, {R"({"translateModel":"good"})", small_text},
                 {R"({"translateModel":"Good"})", better_text}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        // The file is written while no worker runs, and the same LlmWorker object is used for
        // every case. An answer that follows the file therefore shows that the choice is read anew
        // and not kept in the object.
        folder.write_settings(c.settings);
        EventLog events;
        ASSERT_TRUE(submit_llm_request(worker, events, translate(1)));
        ASSERT_TRUE(events.wait_for("llm:translated"));
        EXPECT_EQ(events.results().front().second["text"], c.answer);
        end_worker(worker, events);
    }
}

TEST(LlmWorker, TranslatesWithTheAssistantWhenNoTranslationModelIsInstalled) {
    LlmFolder folder;
    folder.install_runtime();
    folder.install_model(assistant_model);
    EventLog events;
    auto [reply, replies] = make_channel<Result<std::string>>();
    std::vector<LlmRequest> requests;
    requests.push_back(translate(1, "Hello."));
    requests.push_back(dictation(std::move(reply)));
    requests.push_back({LlmRequest::Unload{}});
    // The second field is the translation model and the third the assistant. With the second
    // empty, both the page's translation and the dictation fall back to the assistant.
    run_worker({folder.bin(), std::nullopt, folder.llm() / assistant_model, 0}, events, std::move(requests));
    // The time is set even though the assistant answered: whether ms is a number or null follows
    // the kind of request, not the model that served it.
    EXPECT_EQ(result_lines(events), std::vector<std::string>{"llm:translated 1 ok " + assistant_text + " ms"});
    EXPECT_EQ(reply_of(replies), assistant_text);
}

// A translation that reaches its limit is marked cut for the pages and refused to a dictation;
// a language outside the table never reaches the prompt.
TEST(LlmWorker, ATranslationCutAtItsLimitIsReportedSo) {
    ScopedEnv threads("LLM_RS_THREADS", one_thread);
    LlmFolder folder;
    folder.install_runtime();
    // The file comes from another folder but is installed under the usual small model's name, so
    // the worker loads it as any other translation model while its output runs into the limit.
    folder.install_model(small_model, endless_models_dir);
    EventLog events;
    auto [reply, replies] = make_channel<Result<std::string>>();
    std::vector<LlmRequest> requests;
    requests.push_back(translate(1));
    requests.push_back(dictation(std::move(reply)));
    requests.push_back({LlmRequest::Translate{2, std::nullopt, "fr<turn|>", "Good morning", std::nullopt}});
    requests.push_back({LlmRequest::Unload{}});
    run_worker({folder.bin(), folder.llm() / small_model, std::nullopt, 0}, events, std::move(requests));
    const auto results = events.results();
    // Three requests yield only two events, because the dictation answers through its channel.
    ASSERT_EQ(results.size(), 2u);
    // A cut translation still counts as a success for the pages and carries its text; only the cut
    // flag sets it apart. The same output reaches the dictation as an error.
    EXPECT_TRUE(results[0].second["ok"].get<bool>());
    EXPECT_TRUE(results[0].second["cut"].get<bool>());
    EXPECT_EQ(result_lines(events)[1], "llm:translated 2 failed The AI cannot translate into \"fr<turn|>\" ms");
    EXPECT_EQ(reply_of(replies), fail("The translation was cut short"));
}

// A dictation's translation whose waiter has gone is never generated; the next one is served.
TEST(LlmWorker, ADictationTranslationNobodyWaitsForIsSkipped) {
    LlmFolder folder;
    folder.install_runtime();
    folder.install_model(small_model);
    EventLog events;
    auto [reply, replies] = make_channel<Result<std::string>>();
    std::vector<LlmRequest> requests;
    requests.push_back(dictation(make_channel<Result<std::string>>().sender));  // its receiver is gone
    requests.push_back(dictation(std::move(reply)));
    requests.push_back({LlmRequest::Unload{}});
    run_worker({folder.bin(), folder.llm() / small_model, std::nullopt, 0}, events, std::move(requests));
    // Two dictations were queued but "working" appears once. The skipped one causes neither a
    // status nor a model load, so the "loading" after "working" belongs to the second.
    EXPECT_EQ(events.statuses(), (std::vector<std::string>{"loading", "ready", "working", "loading", "ready", "unloaded"}));
    EXPECT_EQ(reply_of(replies), Result<std::string>(small_text));
}

TEST(LlmWorker, TheFirstExplanationLoadsTheAssistant) {
    LlmFolder folder;
    folder.install_runtime();
    folder.install_model(assistant_model);
    EventLog events;
    std::vector<LlmRequest> requests;
    requests.push_back(explain(5));
    requests.push_back({LlmRequest::Unload{}});
    run_worker({folder.bin(), std::nullopt, folder.llm() / assistant_model, 0}, events, std::move(requests));
    // Statuses and results are merged into one list in the order they were sent, which the
    // separate lists used elsewhere cannot show.
    std::vector<std::string> sequence;
    for (const auto& [name, payload] : events.events())
        sequence.push_back(name == "llm:status" ? payload["state"].get<std::string>() : name);
    // The assistant is loaded inside the request, after "working", and not when the runtime is
    // bound. The answer goes out before the closing "ready", so a test that waits for a result
    // cannot count on that last status being there yet.
    EXPECT_EQ(sequence, (std::vector<std::string>{"loading", "ready", "working", "loading", "llm:explained", "ready",
                                                  "unloaded"}));
}

// The request in hand finishes; those queued behind the Unload are answered as unloaded, a
// dictation too, so that nobody waits for them or is told another reason.
TEST(LlmWorker, UnloadWhileBusy) {
    LlmFolder folder;
    folder.install_runtime();
    folder.install_model(small_model);
    folder.install_model(assistant_model);
    EventLog events;
    auto alive = std::make_shared<std::atomic<bool>>(false);
    auto [reply, replies] = make_channel<Result<std::string>>();
    std::vector<LlmRequest> requests;
    requests.push_back(translate(1));
    requests.push_back({LlmRequest::Unload{}});
    requests.push_back(translate(2));
    requests.push_back(dictation(std::move(reply)));
    requests.push_back(explain(3));
    requests.push_back(summarize(4));
    run_worker({folder.bin(), folder.llm() / small_model, folder.llm() / assistant_model, 0}, events,
               std::move(requests), alive);
    // The refused requests are answered in queue order. The explanation does not overtake
    // translation 2 here, and the dictation's refusal is missing from the list because it goes to
    // its channel.
    EXPECT_EQ(result_lines(events), (std::vector<std::string>{
                                        "llm:translated 1 ok " + small_text + " ms",
                                        "llm:translated 2 failed " + unloaded_text + " ms",
                                        "llm:explained 3 failed " + unloaded_text + " ms:null",
                                        "llm:summary 4 failed " + unloaded_text + " ms:null",
                                    }));
    // A translation that never ran reports a time of 0, not null. The line format above accepts
    // any unsigned number, so the value is checked separately.
    EXPECT_EQ(events.results()[1].second["ms"], 0);
    EXPECT_EQ(reply_of(replies), fail(unloaded_text));
    EXPECT_FALSE(alive->load());
    // The refused requests cause no statuses: after the one translation comes "unloaded" and
    // nothing else.
    EXPECT_EQ(events.statuses(), (std::vector<std::string>{"loading", "ready", "working", "loading", "ready", "unloaded"}));
}

// A user's own requests go before the live lines' translations, and only the newest live lines
// wait: older ones are answered as skipped. Nothing passes an Unload.
TEST(LlmWorker, LiveLinesWaitBehindTheUsersRequestsInABoundedBacklog) {
    LlmFolder folder;
    folder.install_runtime();
    folder.install_model(small_model);
    folder.install_model(assistant_model);
    EventLog events;
    std::vector<LlmRequest> requests;
    // Ids 0 to 9 count as live lines. Eight of them may wait, so of these ten the two oldest, 0
    // and 1, are dropped.
    for (uint64_t line = 0; line < 10; ++line) requests.push_back(translate(line));
    requests.push_back(explain(800001));
    // The id 2 is below 800000 and also used by a live line, yet the summary still goes ahead: the
    // id matters only for translations.
    requests.push_back(summarize(2));
    requests.push_back({LlmRequest::Unload{}});
    requests.push_back(explain(800003));
    run_worker({folder.bin(), folder.llm() / small_model, folder.llm() / assistant_model, 0}, events,
               std::move(requests));
    const std::string skipped = "Skipped: the AI model fell behind the live transcript";
    // The skipped lines are answered first, before any model runs, then the two user requests, and
    // then the eight lines that were kept, oldest first.
    std::vector<std::string> expected = {
        "llm:translated 0 failed " + skipped + " ms",
        "llm:translated 1 failed " + skipped + " ms",
        "llm:explained 800001 ok " + assistant_text + " ms:null",
        "llm:summary 2 ok " + assistant_text + " ms:null",
    };
    for (int line = 2; line < 10; ++line) expected.push_back("llm:translated " + std::to_string(line) + " ok " + small_text + " ms");
    expected.push_back("llm:explained 800003 failed " + unloaded_text + " ms:null");
    EXPECT_EQ(result_lines(events), expected);
}

// The pages see "loading" then "error" and never "ready"; the requests it held are answered
// with the binding's text; the next request starts a new worker.
TEST(LlmWorker, ARuntimeThatCannotBeBound) {
    LlmFolder folder;
    folder.install_model(small_model);
    // The folder exists but is empty, so the error is about a missing library and not about a
    // missing folder.
    const fs::path empty = folder.root() / "no-runtime";
    fs::create_directories(empty);
    const std::string why = "libggml.v0.9.0.so not found in " + empty.string();
    EventLog events;
    auto [reply, replies] = make_channel<Result<std::string>>();
    std::vector<LlmRequest> requests;
    requests.push_back(translate(1));
    requests.push_back(dictation(std::move(reply)));
    requests.push_back(summarize(2));
    // No Unload is queued: the failed binding ends the worker by itself, after it has answered
    // what it held.
    run_worker({empty, folder.llm() / small_model, std::nullopt, 0}, events, std::move(requests));
    EXPECT_EQ(events.statuses(), (std::vector<std::string>{"loading", "error:" + why}));
    EXPECT_EQ(result_lines(events), (std::vector<std::string>{"llm:translated 1 failed " + why + " ms",
                                                              "llm:summary 2 failed " + why + " ms:null"}));
    EXPECT_EQ(events.results().front().second["ms"], 0);
    EXPECT_EQ(reply_of(replies), fail(why));

    LlmWorker worker;
    EventLog later;
    {
        // The override covers only this block. Waiting for the worker's end inside it keeps the
        // empty folder in force for the worker's whole life, and the next worker looks in the
        // usual folder again.
        ScopedEnv dir("LLM_DIR", empty.string());
        // Submitting succeeds although the runtime cannot be bound; the failure arrives later as
        // the request's result.
        ASSERT_TRUE(submit_llm_request(worker, later, translate(3)));
        ASSERT_TRUE(wait_until_ended(worker));
    }
    EXPECT_FALSE(worker.worker_alive->load());
    folder.install_runtime();
    ASSERT_TRUE(submit_llm_request(worker, later, translate(4)));
    // The log already holds the failed translation 3, so the answer to translation 4 is the second
    // event of that name.
    ASSERT_TRUE(later.wait_for("llm:translated", 2));
    EXPECT_EQ(result_lines(later), (std::vector<std::string>{"llm:translated 3 failed " + why + " ms",
                                                             "llm:translated 4 ok " + small_text + " ms"}));
    end_worker(worker, later);
}

TEST(LlmWorker, WarmUpWithoutATranslationModel) {
    LlmFolder folder;
    folder.install_runtime();
    folder.install_model(assistant_model);
    EventLog events;
    std::vector<LlmRequest> requests;
    requests.push_back({LlmRequest::WarmUp{}});
    requests.push_back({LlmRequest::Unload{}});
    ::testing::internal::CaptureStderr();
    run_worker({folder.bin(), std::nullopt, folder.llm() / assistant_model, 0}, events, std::move(requests));
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();
    // A warm-up does not fall back to the assistant as a translation does, although the assistant
    // is installed. Its failure goes to standard error only, since no page asked for an answer.
    EXPECT_NE(diagnostics.find("[llm] translation warm-up failed: model file missing\n"), std::string::npos)
        << diagnostics;
    // The second "loading", "ready" pair is the warm-up. It shows no "working", and the state
    // returns to "ready" even though the model was missing.
    EXPECT_EQ(events.statuses(), (std::vector<std::string>{"loading", "ready", "loading", "ready", "unloaded"}));
    EXPECT_TRUE(events.results().empty());
}

// A model file that does not load fails the request, and the worker goes on: text that is no
// model, and a model whose vocabulary repeats a token's text (the runtime would end the process).
TEST(LlmWorker, AModelThatDoesNotLoadFailsOnlyItsRequests) {
    for (bool repeated_token : {false, true}) {
        SCOPED_TRACE(repeated_token ? "repeated token" : "not a model");
        LlmFolder folder;
        folder.install_runtime();
        folder.install_model(assistant_model);
        if (repeated_token)
            fs::create_symlink(fs::path(MODELS_DIR) / "llama-duplicate-token.gguf", folder.llm() / small_model);
        else
            std::ofstream(folder.llm() / small_model) << "not a model";
        EventLog events;
        std::vector<LlmRequest> requests;
        // Ids from 800000 up keep these translations ahead of the summary and the explanation,
        // which gives the results a fixed order.
        requests.push_back(translate(900001));
        requests.push_back(translate(900002));
        // The length has to be given, because a string built from the pointer alone would stop at
        // the NUL and hold just "a".
        requests.push_back(summarize(3, std::string("a\0b", 3)));
        // The last request needs the other model, and its normal answer shows that the worker
        // outlived the failed loads and the refused prompt.
        requests.push_back(explain(4));
        requests.push_back({LlmRequest::Unload{}});
        ::testing::internal::CaptureStderr();
        run_worker({folder.bin(), folder.llm() / small_model, folder.llm() / assistant_model, 0}, events,
                   std::move(requests));
        const std::string diagnostics = ::testing::internal::GetCapturedStderr();
        // Both kinds of bad file give the same text, and it names the path in the model folder
        // even where that is a link to another file.
        const std::string load_failure = "failed to load model " + (folder.llm() / small_model).string();
        EXPECT_EQ(result_lines(events), (std::vector<std::string>{
                                            "llm:translated 900001 failed " + load_failure + " ms",
                                            "llm:translated 900002 failed " + load_failure + " ms",
                                            "llm:summary 3 failed prompt contains NUL byte ms:null",
                                            "llm:explained 4 ok " + assistant_text + " ms:null",
                                        }));
        // The diagnostics are written for failed translations too. The count is that of the source
        // text, "Good morning" with its 12 characters, not that of the whole prompt.
        EXPECT_NE(diagnostics.find("[llm] translate #900002 -> fr: "), std::string::npos) << diagnostics;
        EXPECT_NE(diagnostics.find(" ms, 12 chars in\n"), std::string::npos) << diagnostics;
    }
}

}  // namespace
}  // namespace vl::test::worker_test
