// Text generation: prefix reuse, batches, limits, sampling, and the text that comes out.
#include <algorithm>

#include "llm-runtime/generation.h"
#include "runtime_support.h"

namespace vl::test {
namespace {

const std::string chat = "<|im_start|>system\nTranslate to French.<|im_end|>\n<|im_start|>user\nGood morning<|im_end|>\n"
                         "<|im_start|>assistant\n";
const GenerationParams greedy{.max_tokens = 100, .temperature = 0.0f};

std::string repeat(const std::string& piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// The raw prompt as one marker part (its ChatML markers parsed); only the generated text.
Result<std::string> generate(LlmContext& ctx, std::string_view prompt, const GenerationParams& params) {
    auto generated = generate_text(ctx, Prompt{{std::string(prompt), true}}, params);
    if (!generated) return fail(generated.error());
    return std::move(generated->text);
}

size_t token_count(const LlmContext& ctx, const std::string& prompt) {
    return tokenize_prompt(ctx.model(), prompt, true).value().size();
}

TEST(Generation, ReusesTheCachedPrefixOfThePreviousPrompt) {
    LlmContext ctx = make_context(DecodeWatch::runtime(), "llama-forced.gguf", 512);
    const size_t n = token_count(ctx, chat);

    auto first = generate(ctx, chat, greedy);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, LLAMA_FORCED_TEXT);
    ASSERT_FALSE(DecodeWatch::batches.empty());
    EXPECT_EQ(size_t(DecodeWatch::batches.front()), n);
    EXPECT_EQ(ctx.cached_tokens, tokenize_prompt(ctx.model(), chat, true).value());

    // The same prompt again: only its last token is decoded again, then one per new token.
    DecodeWatch::batches.clear();
    EXPECT_EQ(generate(ctx, chat, greedy).value_or("<failed>"), LLAMA_FORCED_TEXT);
    EXPECT_EQ(DecodeWatch::batches, (std::vector<int32_t>{1, 1, 1, 1, 1, 1}));

    // A prompt that extends it: only the added tokens.
    const std::string longer = chat + "<|im_end|>\n<|im_start|>user\nAgain<|im_end|>\n<|im_start|>assistant\n";
    DecodeWatch::batches.clear();
    EXPECT_EQ(generate(ctx, longer, greedy).value_or("<failed>"), LLAMA_FORCED_TEXT);
    EXPECT_EQ(size_t(DecodeWatch::batches.front()), token_count(ctx, longer) - n);

    // A prompt that shares only the opening: what follows the common part.
    const std::string other = "<|im_start|>system\nTranslate to German.<|im_end|>\n";
    DecodeWatch::batches.clear();
    EXPECT_EQ(generate(ctx, other, greedy).value_or("<failed>"), LLAMA_FORCED_TEXT);
    const auto common = std::ranges::mismatch(ctx.cached_tokens, tokenize_prompt(ctx.model(), chat, true).value());
    EXPECT_EQ(size_t(DecodeWatch::batches.front()),
              token_count(ctx, other) - size_t(common.in1 - ctx.cached_tokens.begin()));
}

TEST(Generation, MemoryThatCannotBeCutIsStartedAfresh) {
    LlmContext ctx = make_context(bent_runtime([](LlmBackend& b) {
                                      b.llama_decode = DecodeWatch::decode;
                                      b.llama_memory_seq_rm = [](llama_memory_t, llama_seq_id, llama_pos, llama_pos) {
                                          return false;
                                      };
                                  }),
                                  "llama-forced.gguf", 512);
    DecodeWatch::reset();
    ASSERT_TRUE(generate(ctx, chat, greedy));
    DecodeWatch::batches.clear();
    EXPECT_EQ(generate(ctx, chat, greedy).value_or("<failed>"), LLAMA_FORCED_TEXT);
    EXPECT_EQ(size_t(DecodeWatch::batches.front()), token_count(ctx, chat));
}

TEST(Generation, LongPromptsAreDecodedInBatchesOf512) {
    LlmContext ctx = make_context(DecodeWatch::runtime(), "llama-forced.gguf", 2048);
    EXPECT_EQ(generate(ctx, repeat("<|im_start|>", 1100), greedy).value_or("<failed>"), LLAMA_FORCED_TEXT);
    ASSERT_GE(DecodeWatch::batches.size(), 3u);
    EXPECT_EQ(std::vector<int32_t>(DecodeWatch::batches.begin(), DecodeWatch::batches.begin() + 3),
              (std::vector<int32_t>{512, 512, 76}));
}

TEST(Generation, PromptMustLeaveRoomInTheContext) {
    LlmContext ctx = make_context(real_runtime(), "llama-forced.gguf", 512);
    const uint32_t n_ctx = ctx.backend().llama_n_ctx_seq(ctx.handle());
    ASSERT_EQ(n_ctx, 512u);

    EXPECT_EQ(generate(ctx, repeat("<|im_start|>", n_ctx - 8), greedy).error(),
              "prompt too long: 504 tokens for a 512 token context");
    // One token shorter: room for a single new token, and the answer is reported cut.
    auto one = generate_text(ctx, Prompt{{repeat("<|im_start|>", n_ctx - 9), true}}, greedy);
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->text, "This");
    EXPECT_TRUE(one->cut);
}

// An answer that reaches the token limit before the model ends it is reported cut; one that the
// model ends just within the limit is not.
TEST(Generation, ReportsAnAnswerCutAtItsLimit) {
    LlmContext ctx = make_context(real_runtime(), "llama-forced.gguf", 512);
    const Prompt prompt{{chat, true}};
    const size_t answer_tokens = 5;  // "This", " is", " the", " forced", " answer."
    struct Case {
        uint64_t max_tokens;
        const char* text;
        bool cut;
    } cases[] = {{2, "This is", true}, {answer_tokens, LLAMA_FORCED_TEXT, true}, {answer_tokens + 1, LLAMA_FORCED_TEXT, false}};
    for (const Case& c : cases) {
        auto generated = generate_text(ctx, prompt, {.max_tokens = c.max_tokens, .temperature = 0.0f});
        ASSERT_TRUE(generated) << generated.error();
        EXPECT_EQ(generated->text, c.text) << c.max_tokens;
        EXPECT_EQ(generated->cut, c.cut) << c.max_tokens;
    }
}

// A stop asked for before a token ends the answer there, cut; asked before every token.
TEST(Generation, StopEndsTheAnswerEarly) {
    LlmContext ctx = make_context(real_runtime(), "llama-forced.gguf", 512);
    int asked = 0;
    GenerationParams params = greedy;
    params.stop = [&] { return ++asked > 2; };
    auto generated = generate_text(ctx, Prompt{{chat, true}}, params);
    ASSERT_TRUE(generated) << generated.error();
    EXPECT_EQ(generated->text, "This is");
    EXPECT_TRUE(generated->cut);
    EXPECT_EQ(asked, 3);
}

TEST(Generation, TextIsAssembledFromBytes) {
    LlmContext ctx = make_context(real_runtime(), "llama-split-utf8.gguf", 512);
    struct Case {
        std::string prompt;
        uint64_t max_tokens;
        Result<std::string> text;
    } cases[] = {
        {"<|im_start|>", 100, "caf\xc3\xa9!"},
        {"<|im_start|>", 3, "caf\xc3\xa9"},
        // The limit falls between the two bytes of the "é".
        {"<|im_start|>", 2, fail("model produced invalid UTF-8 at end of output")},
        // The prompt ends with the answer's last token: the model ends at once.
        {"x!", 100, ""},
        {"<|im_start|>", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.prompt << " max " << c.max_tokens);
        EXPECT_EQ(generate(ctx, c.prompt, {.max_tokens = c.max_tokens, .temperature = 0.0f}), c.text);
    }
}

TEST(Generation, EqualSeedsDrawEqualTexts) {
    LlmContext ctx = make_context(real_runtime(), "llama-uniform.gguf", 512);
    const GenerationParams sampled{.max_tokens = 12, .temperature = 0.2f, .top_k = 64, .top_p = 0.95f, .seed = 0x5EED};
    auto first = generate(ctx, chat, sampled);
    ASSERT_TRUE(first) << first.error();
    EXPECT_GT(first->size(), 12u * 3);

    // Every generation starts its draws from the seed again.
    EXPECT_EQ(generate(ctx, chat, sampled), first);
    LlmContext fresh = make_context(real_runtime(), "llama-uniform.gguf", 512);
    EXPECT_EQ(generate(fresh, chat, sampled), first);

    GenerationParams reseeded = sampled;
    reseeded.seed = 7;
    auto other = generate(ctx, chat, reseeded);
    ASSERT_TRUE(other) << other.error();
    EXPECT_NE(*other, *first);
}

TEST(Generation, FailuresAndWhatTheyLeave) {
    LlmContext ctx = make_context(DecodeWatch::runtime(), "llama-forced.gguf", 512);
    EXPECT_EQ(generate(ctx, std::string_view("a\0b", 3), greedy).error(), "prompt contains NUL byte");
    EXPECT_EQ(generate(ctx, "", greedy).error(), "prompt produced no tokens");
    EXPECT_TRUE(DecodeWatch::batches.empty());

    // A generated token that does not decode: the prompt stays cached.
    DecodeWatch::failure = {2, 7};
    EXPECT_EQ(generate(ctx, chat, greedy).error(), "llama_decode failed (rc 7)");
    EXPECT_EQ(ctx.cached_tokens.size(), token_count(ctx, chat));

    // A prompt batch that does not decode: memory and cache emptied, so the next generation
    // decodes its whole prompt.
    DecodeWatch::reset();
    DecodeWatch::failure = {0, 1};
    EXPECT_EQ(generate(ctx, chat, greedy).error(), "llama_decode failed on prompt (rc 1)");
    EXPECT_TRUE(ctx.cached_tokens.empty());
    DecodeWatch::reset();
    EXPECT_EQ(generate(ctx, chat, greedy).value_or("<failed>"), LLAMA_FORCED_TEXT);
    EXPECT_EQ(size_t(DecodeWatch::batches.front()), token_count(ctx, chat));
}

}  // namespace
}  // namespace vl::test
