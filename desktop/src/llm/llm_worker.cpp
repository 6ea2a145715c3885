/*
 * Runs the language-model thread from binding the runtime to answering what is left in the queue.
 * The loop in llm_worker moves arrived requests from the channel into a local deque, picks one,
 * and dispatches it by type to a `serve` overload, which reports status, calls the matching
 * generation function and sends the outcome as an event or on the request's reply channel.
 * Generation functions get their context through ensure_llm_model, which fills a slot on first
 * use. Slots and deque belong to this thread and need no lock; `worker_alive` is shared with
 * others.
 */
#include "llm/llm_worker.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>

#include <fmt/format.h>

#include "core/events.h"
#include "llm/llm_prompts.h"

namespace vl {

namespace {

// The outcome of the emit is dropped on purpose: a status that cannot be delivered does not stop
// the work.
void send_status(EventTarget& events, std::string_view state, std::optional<std::string> message = std::nullopt) {
    (void)emit_llm_status(events, StatusPayload{std::string(state), std::move(message)});
}

// A failure carries the error text in place of the result and leaves the cut flag at its default.
// Callers that do not measure time pass no `ms`.
LlmResultPayload result_payload(uint64_t id, Result<Generation> outcome, std::optional<uint64_t> ms) {
    if (outcome) return {id, true, std::move(outcome->text), std::nullopt, ms, outcome->cut};
    return {id, false, std::nullopt, std::move(outcome.error()), ms};
}

// The explanation, summary and assistant-translation settings; the caller sets the limit.
GenerationParams sampled(uint64_t max_tokens) {
    // The seed is a constant, so it does not vary from one request to the next.
    return {.max_tokens = max_tokens, .temperature = 0.2f, .top_k = 64, .top_p = 0.95f, .seed = 0x5EED};
}

template <class F>
auto timed(F&& run) {
    // A steady clock keeps the figure right when the system time is changed during a run.
    const auto start = std::chrono::steady_clock::now();
    auto outcome = run();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return std::pair{std::move(outcome), uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())};
}

// Joins several lambdas into one visitor by inheriting their call operators. Overload resolution
// then picks the exact type first and a generic `auto&` lambda for the rest.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

void serve(LoadedModels& models, EventTarget& events, LlmRequest::Translate& request) {
    send_status(events, "working");
    // The time includes loading the model when this request is the first to need it.
    auto [outcome, ms] = timed([&] { return translate_text(models, events, request.lang, request.text, request.context); });
    fmt::print(stderr, "[llm] translate #{} -> {}: {} ms, {} chars in\n", request.id, request.lang, ms,
               char_count(request.text));
    (void)emit_llm_result(events, "llm:translated", result_payload(request.id, std::move(outcome), ms));
    // Sent after a failed translation too, since the failure travels in the result. Should
    // translate_text throw, this line is not reached and the catch in llm_worker sends "ready"
    // instead.
    send_status(events, "ready");
}

void serve(LoadedModels& models, EventTarget& events, LlmRequest::Explain& request) {
    send_status(events, "working");
    (void)emit_llm_result(events, "llm:explained",
                          result_payload(request.id, explain_line(models, events, request), std::nullopt));
    send_status(events, "ready");
}

void serve(LoadedModels& models, EventTarget& events, LlmRequest::Summarize& request) {
    send_status(events, "working");
    (void)emit_llm_result(events, "llm:summary",
                          result_payload(request.id, summarize_text(models, events, request.text), std::nullopt));
    send_status(events, "ready");
}

void serve(LoadedModels& models, EventTarget& events, LlmRequest::DictationTranslate& request) {
    // Nobody waits for a translation whose receiving end is gone: it is skipped, or stopped.
    auto abandoned = [waiter = request.reply.watch()] { return !waiter.receiver_alive(); };
    // Tested before "working" is sent, so a skipped request causes no status change.
    if (abandoned()) {
        fmt::print(stderr, "[llm] dictation translate -> {}: skipped, its dictation stopped waiting\n", request.lang);
        return;
    }
    send_status(events, "working");
    // `abandoned` is passed on as the stop test, so a dictation that gives up during the
    // generation ends it early. It is copied, not moved, because the log line below asks it again.
    auto [outcome, ms] =
        timed([&] { return translate_text(models, events, request.lang, request.text, std::nullopt, abandoned); });
    fmt::print(stderr, "[llm] dictation translate -> {}: {} ms, {} chars in{}\n", request.lang, ms,
               char_count(request.text), abandoned() ? ", stopped: its dictation stopped waiting" : "");
    // A cut translation would type only part of what was said.
    Result<std::string> reply = !outcome ? fail(outcome.error())
                                : outcome->cut ? fail(std::string(translation_cut_text))
                                               : Result<std::string>(std::move(outcome->text));
    // Unbounded: never waits. A waiter that gave up has dropped its end.
    (void)request.reply.send(std::move(reply));
    send_status(events, "ready");
}

void serve(LoadedModels& models, EventTarget& events, LlmRequest::WarmUp&) {
    send_status(events, "loading");
    // Without a translation model this fails with "model file missing", which is only logged:
    // nobody waits for a warm-up, and the assistant model is not loaded in its place.
    if (auto ctx = ensure_llm_model(models, events, translation_slot); !ctx)
        fmt::print(stderr, "[llm] translation warm-up failed: {}\n", ctx.error());
    send_status(events, "ready");
}

// The loop in llm_worker leaves before it would dispatch an Unload, but std::visit needs an
// overload for each alternative to compile.
void serve(LoadedModels&, EventTarget&, LlmRequest::Unload&) {}

// A request that failed in a way its own path does not report (a fault such as a failed
// allocation) is answered like any failure.
void answer_failure(EventTarget& events, LlmRequest& request, const std::string& error, bool ready_after) {
    // WarmUp and Unload have no one waiting for an answer and fall through to the generic lambda.
    std::visit(Overloaded{
                   [&](LlmRequest::Translate& r) {
                       (void)emit_llm_result(events, "llm:translated", result_payload(r.id, fail(error), 0));
                   },
                   [&](LlmRequest::Explain& r) {
                       (void)emit_llm_result(events, "llm:explained", result_payload(r.id, fail(error), std::nullopt));
                   },
                   [&](LlmRequest::Summarize& r) {
                       (void)emit_llm_result(events, "llm:summary", result_payload(r.id, fail(error), std::nullopt));
                   },
                   [&](LlmRequest::DictationTranslate& r) { (void)r.reply.send(fail(error)); },
                   [&](auto&) {},
               },
               request.kind);
    // Wanted only after a request that had already changed the status. Requests dropped from the
    // queue never did, so they leave it alone.
    if (ready_after) send_status(events, "ready");
}

// Requests the worker will never serve get the reason, so that no page or dictation waits for
// ever or is told another one.
void answer_discarded(EventTarget& events, std::deque<LlmRequest> discarded, const std::string& reason) {
    for (LlmRequest& request : discarded) answer_failure(events, request, reason, false);
}

// Ids 0 to 799999 count as live lines. A dictation's translation is another type and is never one.
bool is_live_line(const LlmRequest& request) {
    const auto* translate = std::get_if<LlmRequest::Translate>(&request.kind);
    return translate && translate->id < live_line_ids_end;
}

// Moves every request that has arrived into `pending`, waiting for one when none is pending;
// false once the channel is closed and nothing is pending.
bool take_arrived(Receiver<LlmRequest>& requests, std::deque<LlmRequest>& pending) {
    // Blocks only when there is nothing to do; waiting with requests in hand would hold them back
    // until another arrived.
    if (pending.empty()) {
        auto first = requests.recv();
        if (!first) return false;
        pending.push_back(std::move(*first));
    }
    while (auto more = requests.try_recv()) pending.push_back(std::move(*more));
    // Also reached on a closed channel while requests are pending, so those are still served
    // before the worker ends.
    return true;
}

// The next request: the first one before any Unload that is not a live line's translation, else
// the oldest pending one. The oldest live lines beyond the backlog are answered as skipped.
LlmRequest next_request(EventTarget& events, std::deque<LlmRequest>& pending) {
    // `pending` must not be empty, which take_arrived ensures. `barrier` is the index of the first
    // Unload, or the size if there is none; requests behind it are neither counted, dropped nor
    // picked.
    size_t barrier = 0;
    while (barrier < pending.size() && !std::holds_alternative<LlmRequest::Unload>(pending[barrier].kind)) ++barrier;
    auto live = size_t(std::count_if(pending.begin(), pending.begin() + ptrdiff_t(barrier), is_live_line));
    // With ten live lines and a backlog of 8, the two oldest go. `i` stays put after an erase
    // because the next request slides into its place.
    for (size_t i = 0; live > live_line_backlog && i < barrier;) {
        if (!is_live_line(pending[i])) {
            ++i;
            continue;
        }
        answer_failure(events, pending[i], std::string(behind_live_lines_text), false);
        pending.erase(pending.begin() + ptrdiff_t(i));
        // The Unload moved one place forward with the erase, so the barrier has to follow it.
        --barrier;
        --live;
    }
    size_t pick = 0;
    while (pick < barrier && is_live_line(pending[pick])) ++pick;
    // Only live lines stand before the barrier, or nothing does. For live, live, explain, Unload
    // the barrier is 3 and the pick is 2; for two live lines alone both are 2 and the first is
    // taken; an Unload at the front gives 0 and is itself returned.
    if (pick == barrier) pick = 0;
    LlmRequest next = std::move(pending[pick]);
    pending.erase(pending.begin() + ptrdiff_t(pick));
    return next;
}

}  // namespace

Result<LlmContext*> ensure_llm_model(LoadedModels& models, EventTarget& events, int slot) {
    // `slot` indexes the array unchecked and must be 0 or 1. The returned pointer refers into
    // `models`, so it must not outlive that record.
    std::optional<LlmContext>& loaded = models.slots[size_t(slot)];
    if (loaded) return &*loaded;
    const auto& file = slot == translation_slot ? models.translate_model : models.assistant_model;
    if (!file) return fail("model file missing");
    // Comes after the "working" a `serve` overload has sent, so on first use the status stays
    // "loading" through the generation until "ready".
    send_status(events, "loading");
    auto model = load_llm_model(models.backend, *file, models.n_gpu_layers);
    if (!model) return fail(model.error());
    // The context takes over the model. The slot is filled only once both steps have succeeded, so
    // a failure leaves no half-loaded slot.
    auto ctx = create_llm_context(std::move(*model), llm_slot_context_sizes[size_t(slot)]);
    if (!ctx) return fail(ctx.error());
    loaded = std::move(*ctx);
    return &*loaded;
}

Result<Generation> translate_text(LoadedModels& models, EventTarget& events, std::string_view lang,
                                  std::string_view text, const std::optional<std::string>& context,
                                  std::function<bool()> stop) {
    // Only a name from the table reaches the prompt.
    const auto language = language_display_name(lang);
    // Refused before any model is loaded, so an unknown language costs no loading time.
    if (!language) return fail(unknown_language_text(lang));
    // Measured on the text alone; instruction and context do not raise the limit.
    const uint64_t limit = translation_token_limit(text);
    if (models.translate_model) {
        // The dedicated model translates greedily, without the context.
        const bool small = is_small_translation_model(*models.translate_model);
        auto ctx = ensure_llm_model(models, events, translation_slot);
        if (!ctx) return fail(ctx.error());
        auto output = generate_text(**ctx, translation_model_prompt(small, *language, text),
                                    {.max_tokens = limit, .temperature = 0.0f, .stop = std::move(stop)});
        if (!output) return output;
        // Only the text is replaced; the cut flag of the generation goes back to the caller
        // unchanged.
        output->text = clean_translation_output(output->text);
        return output;
    }
    auto ctx = ensure_llm_model(models, events, assistant_slot);
    if (!ctx) return fail(ctx.error());
    GenerationParams params = sampled(limit);
    params.stop = std::move(stop);
    return generate_text(**ctx, assistant_translation_prompt(*language, text, context), params);
}

Result<Generation> explain_line(LoadedModels& models, EventTarget& events, const LlmRequest::Explain& request) {
    auto ctx = ensure_llm_model(models, events, assistant_slot);
    if (!ctx) return fail(ctx.error());
    return generate_text(**ctx, explanation_prompt(request.text, request.context, request.translation, request.lang),
                         sampled(512));
}

Result<Generation> summarize_text(LoadedModels& models, EventTarget& events, std::string_view text) {
    // Fetched once and used for all chunks, so a missing model fails before the text is split.
    auto ctx = ensure_llm_model(models, events, assistant_slot);
    if (!ctx) return fail(ctx.error());
    bool cut = false;
    auto summary = summarize_in_chunks(text, [&](std::string_view chunk) -> Result<std::string> {
        auto pass = generate_text(**ctx, summary_prompt(chunk), sampled(512));
        if (!pass) return fail(pass.error());
        // Once set, the flag stays set: a cut in an early chunk marks the whole summary, even if
        // the last pass ran to its end.
        cut = cut || pass->cut;
        return std::move(pass->text);
    });
    if (!summary) return fail(summary.error());
    return Generation{std::move(*summary), cut};
}

void llm_worker(LlmWorkerConfig config, EventTarget& events, Receiver<LlmRequest> requests,
                std::shared_ptr<std::atomic<bool>> worker_alive) {
    send_status(events, "loading");
    auto backend = init_llm_backend(config.runtime_dir);
    // `worker_alive` has not been set yet, so there is nothing to clear. Closing the channel and
    // taking its contents in one call gives the waiting requests the runtime's own error.
    if (!backend) {
        send_status(events, "error", backend.error());
        answer_discarded(events, requests.close_and_take(), backend.error());
        return;
    }
    // Declared outside the block below so that requests queued behind an Unload outlast the models
    // and can be answered afterwards.
    std::deque<LlmRequest> pending;  // taken from the channel, not yet served
    {
        LoadedModels models{*backend, config.translate_model, config.assistant_model, config.n_gpu_layers, {}};
        // Set before "ready" is sent, so whoever reacts to that status already finds the flag
        // true.
        worker_alive->store(true);
        send_status(events, "ready");
        // A closed channel (every sender gone) ends the loop like Unload.
        while (take_arrived(requests, pending)) {
            LlmRequest request = next_request(events, pending);
            // The Unload has left `pending` by now, while the requests behind it are still there
            // for the answers at the end.
            if (std::holds_alternative<LlmRequest::Unload>(request.kind)) break;
            try {
                std::visit([&](auto& r) { serve(models, events, r); }, request.kind);
            } catch (const std::exception& e) {
                // An exception costs only this request; the loop goes on with the next one and
                // loaded models stay in their slots.
                answer_failure(events, request, e.what(), true);
            }
        }
    }  // both slots released here, each context before its model
    // Cleared only after the slots are released, so a reader that sees false does not find this
    // worker's models still loaded.
    worker_alive->store(false);
    send_status(events, "unloaded");
    // Requests still in the channel arrived after those in `pending`, so appending them keeps the
    // answers in arrival order.
    for (LlmRequest& request : requests.close_and_take()) pending.push_back(std::move(request));
    answer_discarded(events, std::move(pending), std::string(unloaded_before_request_text));
}

}  // namespace vl
