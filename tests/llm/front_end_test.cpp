// The door to the language model: what is refused and with which text, the choices a new
// worker starts with, unloading, a thread the system refuses, and the page commands.
#include <gtest/gtest.h>

#include <fstream>

#include "core/app.h"
#include "core/app_state.h"
#include "llm/llm.h"
#include "llm_support.h"
#include "shell/commands.h"
#include "tests/engines/few_cpus.h"

namespace vl::test {
namespace {

// Drives requests through submit_llm_request and through the page-command dispatcher, and checks
// both the immediate answer and the state the worker is left in. An LlmFolder comes first in the
// tests that submit requests, because it points the look-ups at a private folder; what is
// installed there then decides the outcome. Results arrive later in an EventLog written by the
// worker thread, so a test that started a worker must end it before its locals go. The two choice
// functions are checked by plain tables, with no worker at all.
const std::string engine_missing = "The AI engine is not downloaded yet. Download it in Settings first";
const std::string translation_missing = "The translation model is not downloaded yet. Download it in Settings first";
const std::string assistant_missing =
    "The summaries and explanations model is not downloaded yet. Download it in Settings first";

// The builders fix the text and leave the optional parts absent, so in the table below only the
// installed files decide the outcome.
LlmRequest translate(uint64_t id) { return {LlmRequest::Translate{id, std::nullopt, "fr", "Good morning", std::nullopt}}; }
LlmRequest explain(uint64_t id) { return {LlmRequest::Explain{id, "break a leg", std::nullopt, std::nullopt, std::nullopt}}; }
LlmRequest summarize(uint64_t id) { return {LlmRequest::Summarize{id, "We met. We agreed."}}; }
// The request takes over the sender. Once a refused request is dropped there is no sender left,
// and the receiver reads "closed" instead of waiting for an answer.
LlmRequest dictation(Sender<Result<std::string>> reply) {
    return {LlmRequest::DictationTranslate{"Good morning", "fr", std::move(reply)}};
}
LlmRequest warm_up() { return {LlmRequest::WarmUp{}}; }
LlmRequest unload() { return {LlmRequest::Unload{}}; }

// Folds both outcomes into one string, so a table cell can hold either. "queued" means only that
// the request was accepted, not that it was answered.
std::string outcome(const Result<>& r) { return r ? "queued" : r.error(); }

// The engine is checked before the models: the first row has all three models and still gets the
// engine's text. The assistant can stand in for a missing translation model, but the 7B model
// can't explain or summarize.
TEST(LlmFrontEnd, RefusesWhatIsNotInstalled) {
    struct Case {
        const char* name;
        bool runtime;
        std::vector<const char*> models;
        // Translate, Explain, Summarize, DictationTranslate, WarmUp
        std::array<std::string, 5> outcomes;
    } cases[] = {
        {"no runtime", false, {small_model, better_model, assistant_model},
         {engine_missing, engine_missing, engine_missing, engine_missing, engine_missing}},
        {"nothing but the runtime", true, {},
         {translation_missing, assistant_missing, assistant_missing, translation_missing, translation_missing}},
        {"only the assistant", true, {assistant_model}, {"queued", "queued", "queued", "queued", "queued"}},
        {"only the 7B model", true, {better_model},
         {"queued", assistant_missing, assistant_missing, "queued", "queued"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each row, so files installed for one row can't satisfy the next.
        LlmFolder folder;
        if (c.runtime) folder.install_runtime();
        for (const char* model : c.models) folder.install_model(model);
        LlmWorker worker;
        EventLog events;
        // The channel is made anew for each row because the dictation request consumes its sender.
        auto [reply, replies] = make_channel<Result<std::string>>();
        EXPECT_EQ(outcome(submit_llm_request(worker, events, translate(1))), c.outcomes[0]);
        // In the 7B row this comes after an accepted translation and is still refused: having a
        // worker does not exempt a request from the check for its own model.
        EXPECT_EQ(outcome(submit_llm_request(worker, events, explain(2))), c.outcomes[1]);
        EXPECT_EQ(outcome(submit_llm_request(worker, events, summarize(3))), c.outcomes[2]);
        EXPECT_EQ(outcome(submit_llm_request(worker, events, dictation(std::move(reply)))), c.outcomes[3]);
        EXPECT_EQ(outcome(submit_llm_request(worker, events, warm_up())), c.outcomes[4]);
        // A refused dictation's reply channel is closed unanswered.
        if (c.outcomes[3] != "queued") {
            // try_recv does not wait, so the sender must already be gone when the refused submit
            // returns.
            EXPECT_EQ(replies.try_recv().error(), RecvError::closed);
        }
        // Also runs for the rows where nothing was queued, since unloading without a worker
        // succeeds. Where a worker runs, its thread must be gone before `events` and the folder
        // are destroyed.
        end_worker(worker, events);
    }
}

// Only the exact text "good" prefers the small model; "Good", "best" and an absent setting prefer
// the better one. The preference yields to what is there: "better" with only the small file gives
// the small file, and no file gives no choice.
TEST(LlmFrontEnd, TranslationModelChoice) {
    // These paths need not exist: the choice is made from the paths handed in.
    const fs::path small = "/m/small.gguf", better = "/m/better.gguf";
    using P = std::optional<fs::path>;
    struct Case {
        std::optional<std::string> setting;
        P small, better, chosen;
    } cases[] = {
        {"good", small, better, small},       {"better", small, better, better}, {std::nullopt, small, better, better},
        {"good", std::nullopt, better, better}, {"better", small, std::nullopt, small}, {"Good", small, better, better},
        {"best", small, std::nullopt, small}, {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(choose_translation_model(c.setting, c.small, c.better), c.chosen) << c.setting.value_or("(absent)");
}

// The variable wins when it is readable text: "0" gives 0, while "1", "yes" and even an empty
// value give -1, whatever the setting and folder say. Otherwise a setting of false gives 0, and an
// absent setting follows the folder: -1 with the Vulkan library, 0 without it.
TEST(LlmFrontEnd, GpuLayers) {
    LlmFolder folder;
    const fs::path with_vulkan = folder.root() / "vulkan", without = folder.root() / "cpu";
    fs::create_directories(with_vulkan);
    fs::create_directories(without);
    std::ofstream(with_vulkan / "libggml-vulkan.so");  // an empty file is enough: nothing is loaded
    struct Case {
        // A null pointer stands for an unset variable, which differs from an empty one: with the
        // setting false, "" gives -1 and unset gives 0.
        const char* env;
        std::optional<bool> gpu;
        fs::path dir;
        int32_t layers;
    } cases[] = {
        {"0", true, with_vulkan, 0},          {"1", false, without, -1},           {"", false, without, -1},
        {"yes", std::nullopt, without, -1},   {nullptr, std::nullopt, with_vulkan, -1}, {nullptr, true, with_vulkan, -1},
        {nullptr, std::nullopt, without, 0},  {nullptr, false, with_vulkan, 0},
        // Not text: as if unset.
        {"\xff", false, with_vulkan, 0},      {"\xff", true, with_vulkan, -1},
    };
    // In the failure text an absent setting prints as 1, the same as true.
    for (const Case& c : cases)
        EXPECT_EQ(choose_gpu_layers(c.env, c.gpu, c.dir), c.layers)
            << (c.env ? c.env : "(unset)") << " gpu " << c.gpu.value_or(true) << " " << c.dir;
}

TEST(LlmFrontEnd, UnloadWithoutAWorkerOrAfterItEnded) {
    LlmFolder folder;
    folder.install_model(small_model);
    LlmWorker worker;
    EventLog events;
    // No runtime is installed here, yet unloading is accepted: it skips the check that refuses
    // other requests, and neither starts a worker nor emits an event.
    EXPECT_TRUE(submit_llm_request(worker, events, unload()));
    EXPECT_FALSE(worker.sender);
    EXPECT_EQ(worker.threads_running->load(), 0);
    EXPECT_TRUE(events.events().empty());

    // A worker whose runtime folder is empty ends at once; its sender stays until noticed.
    const fs::path empty = folder.root() / "empty";
    fs::create_directories(empty);
    // The look-up accepts this folder because it exists, though it holds no library. The request
    // is therefore queued, and the failure happens on the worker's own thread.
    ScopedEnv dir("LLM_DIR", empty.string());
    ASSERT_TRUE(submit_llm_request(worker, events, translate(1)));
    ASSERT_TRUE(wait_until_ended(worker));
    // A sender that is present does not prove that a thread is running; `threads_running` tells
    // that.
    EXPECT_TRUE(worker.sender);
    // Finding the worker already gone counts as success, and it is this call that clears the stale
    // sender.
    EXPECT_TRUE(submit_llm_request(worker, events, unload()));
    EXPECT_FALSE(worker.sender);
    EXPECT_EQ(worker.threads_running->load(), 0);
}

TEST(LlmFrontEnd, AThreadTheSystemRefusesLeavesTheSlotEmpty) {
    LlmFolder folder;
    folder.install_runtime();
    folder.install_model(small_model);
    LlmWorker worker;
    EventLog events;
    // Replacing the thread starter brings the failure about without exhausting the system's
    // threads.
    worker.start_thread = [](std::string name, std::move_only_function<void()>) -> Result<std::thread> {
        return fail("failed to start the " + name + " thread: Resource temporarily unavailable");
    };
    auto [reply, replies] = make_channel<Result<std::string>>();
    // A dictation is used because its reply channel also shows whether the request was dropped.
    EXPECT_EQ(outcome(submit_llm_request(worker, events, dictation(std::move(reply)))),
              "failed to start the AI worker: Resource temporarily unavailable");
    EXPECT_EQ(replies.try_recv().error(), RecvError::closed);
    // With a sender left behind, the next request would be queued for a thread that never ran. The
    // count must be back at zero too, or wait_until_ended would wait out its whole minute.
    EXPECT_FALSE(worker.sender);
    EXPECT_EQ(worker.threads_running->load(), 0);

    // The next request tries again.
    worker.start_thread = vl::start_thread;
    EXPECT_TRUE(submit_llm_request(worker, events, translate(1)));
    ASSERT_TRUE(events.wait_for("llm:translated"));
    // results() leaves out "llm:status" events, so the first entry is the translation even if
    // states were reported before it.
    EXPECT_EQ(events.results().front().second["text"], "Bonjour from the small model.");
    end_worker(worker, events);
}

// The page commands through the dispatcher.
struct CommandRun {
    App app;
    AppState state;
    EventLog events;
    Receiver<TelemetryMessage> usage;

    // `app` is given the addresses of this object's own members, so a copied or moved CommandRun
    // would still point into the old one.
    CommandRun() {
        auto [sender, receiver] = make_channel<TelemetryMessage>();
        state.telemetry.sender = std::move(sender);
        usage = std::move(receiver);
        app.events = &events;
        app.state = &state;
    }
    // Members are destroyed in reverse order, `app` last, so its pointer to `state` is cleared
    // first. The worker is then ended while `events`, which its thread writes to, still exists.
    ~CommandRun() {
        app.state = nullptr;
        (void)submit_llm_request(*state.llm, events, unload());
        wait_until_ended(*state.llm);
    }

    // The command's value, or its error text.
    nlohmann::ordered_json call(std::string_view name, const nlohmann::json& args) {
        // The callback writes to this local, so the command has to answer before dispatch_command
        // returns; otherwise the caller gets "(no answer)".
        std::optional<CommandResult> answer;
        EXPECT_TRUE(dispatch_command(app, name, args, [&](CommandResult r) { answer = std::move(r); }));
        if (!answer) return "(no answer)";
        // The first dereference opens the optional, the second the result. An error becomes a JSON
        // string, so a command that returns null on success can be told from a failed one.
        return *answer ? **answer : nlohmann::ordered_json(answer->error());
    }
    // Empties the channel, so a second call returns only newer events. Messages of other kinds are
    // dropped.
    std::vector<std::string> usage_events() {
        std::vector<std::string> names;
        while (auto message = usage.try_recv())
            if (auto* event = std::get_if<Event>(&*message)) names.push_back(event->e);
        return names;
    }
};

TEST(LlmCommands, StatusAndRequests) {
    LlmFolder folder;
    folder.install_model(small_model);
    CommandRun run;
    // Comparing the dumped text also fixes the order of the keys. "translate" is false although
    // its model is there, because the engine is missing.
    EXPECT_EQ(run.call("ai_status", nlohmann::json::object()).dump(),
              R"({"engine":false,"translate":false,"assistant":false,"translateModel":true,)"
              R"("translateBetterModel":false,"assistantModel":false})");

    // "summarize" is counted also when the request is refused.
    EXPECT_EQ(run.call("llm_summarize", {{"id", 4u}, {"text", "We met."}}), engine_missing);
    EXPECT_EQ(run.usage_events(), std::vector<std::string>{"summarize"});
    EXPECT_EQ(run.call("llm_unload", nlohmann::json::object()), nullptr);

    // Installed while the same app state is in use: what is available is looked up again, not
    // remembered from the refusal above.
    folder.install_runtime();
    folder.install_model(assistant_model);
    // A panel's translation (its id is no live line's) keeps its turn.
    EXPECT_EQ(run.call("llm_translate", {{"id", 900001u}, {"lang", "fr"}, {"text", "Good morning"}, {"from", "en"}}),
              nullptr);
    EXPECT_EQ(run.call("llm_explain", {{"id", 2u}, {"text", "break a leg"}, {"lang", nullptr}}), nullptr);
    EXPECT_EQ(run.call("llm_summarize", {{"id", 3u}, {"text", "We met."}}), nullptr);
    // A negative id is answered with an error text and queues nothing, so the list of answers
    // below has no fourth entry.
    EXPECT_TRUE(run.call("llm_translate", {{"id", -1}, {"lang", "fr"}, {"text", "x"}}).is_string());
    // The summary was queued last and requests are answered in order, so its arrival means the
    // other two are in.
    ASSERT_TRUE(run.events.wait_for("llm:summary"));
    std::vector<std::string> answers;
    for (const auto& [name, payload] : run.events.results()) answers.push_back(name + " " + payload["text"].get<std::string>());
    EXPECT_EQ(answers, (std::vector<std::string>{"llm:translated Bonjour from the small model.",
                                                 "llm:explained A note from the assistant.",
                                                 "llm:summary A note from the assistant."}));
    EXPECT_EQ(run.call("llm_unload", nlohmann::json::object()), nullptr);
    // Any status satisfies the first wait; it is the end of the thread that makes the last status
    // final.
    ASSERT_TRUE(run.events.wait_for("llm:status", 1) && wait_until_ended(*run.state.llm));
    EXPECT_EQ(run.events.statuses().back(), "unloaded");
}

// Deleting everything ends the worker first, also one that is still starting, and waits for its
// thread before the model files go.
TEST(LlmCommands, DeletingAllDataEndsTheWorkerFirst) {
    LlmFolder folder;
    folder.install_runtime();
    folder.install_model(small_model);
    CommandRun run;
    // Returns once the request is queued, so the deletion below can meet a worker that is still
    // loading.
    ASSERT_EQ(run.call("llm_translate", {{"id", 1u}, {"lang", "fr"}, {"text", "Good morning"}}), nullptr);
    // On a loaded machine the worker may need longer than the wait allows: the user is asked to
    // try again, and the model stays where it is until the worker has ended.
    nlohmann::json answer;
    // Bounded, so a worker that never ends fails the test instead of hanging it.
    for (int attempt = 0; attempt < 12; ++attempt) {
        answer = run.call("delete_all_data", nlohmann::json::object());
        if (answer != "the AI model is still busy; try again in a moment") break;
        EXPECT_TRUE(fs::exists(folder.llm() / small_model));
    }
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(run.state.llm->threads_running->load(), 0);
    EXPECT_FALSE(fs::exists(folder.llm()));
    EXPECT_EQ(run.events.statuses().back(), "unloaded");
    // The translation queued before the deletion was still answered, not discarded.
    EXPECT_EQ(run.events.results().size(), 1u);
}

}  // namespace
}  // namespace vl::test
