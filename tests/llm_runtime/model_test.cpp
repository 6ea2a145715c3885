// Models, contexts and their parameters, and tokenization.
#include <sys/stat.h>

#include <fstream>

#include "runtime_support.h"
#include "tests/library/scratch_dir.h"

namespace vl::test {
namespace {

// Loads models, derives context settings from the processor count and environment variables,
// creates contexts and tokenizes prompts, mostly with the real runtime. Where a failure has to be
// forced, a test copies the runtime's table of entry points and swaps single entries for static
// functions that count or record calls. Those records are static and are not reset here, so the
// exact counts hold because one test uses each of them.
TEST(Model, LoadErrorsNameThePath) {
    ScratchDir scratch("llm-model");
    const fs::path not_gguf = scratch.path() / "notes.gguf";
    std::ofstream(not_gguf) << "not a model";
    // In the NUL case the length 11 is needed: without it the string would end at the NUL and the
    // path would be just "model".
    struct Case {
        fs::path path;
        std::string error;
    } cases[] = {
        {scratch.path() / "missing.gguf", "failed to load model " + (scratch.path() / "missing.gguf").string()},
        {not_gguf, "failed to load model " + not_gguf.string()},
        {scratch.path() / "dir", "failed to load model " + (scratch.path() / "dir").string()},
        {fs::path(std::string("model\0.gguf", 11)), "model path contains NUL"},
        // Refused from its metadata: the runtime would end the process on it.
        {models_dir / "llama-duplicate-token.gguf",
         "failed to load model " + (models_dir / "llama-duplicate-token.gguf").string()},
        // Never opened for reading: a FIFO would hold the loading thread.
        {scratch.path() / "fifo.gguf", "failed to load model " + (scratch.path() / "fifo.gguf").string()},
    };
    // The cases hold only paths, so the folder and the FIFO can still be made here, before the
    // loop; "missing.gguf" is left absent.
    fs::create_directory(scratch.path() / "dir");
    ASSERT_EQ(::mkfifo((scratch.path() / "fifo.gguf").c_str(), 0600), 0);
    for (const Case& c : cases) {
        auto model = load_llm_model(real_runtime(), c.path, 0);
        ASSERT_FALSE(model);
        EXPECT_EQ(model.error(), c.error);
    }
    LlmModel model = load_model(real_runtime(), "llama-forced.gguf");
    EXPECT_EQ(model.n_embd(), 64);
    EXPECT_EQ(model.n_vocab(), 266);  // 3 + 256 bytes + 2 control + 5 pieces
}

TEST(Context, ThreadCountFromProcessorsUnlessOverridden) {
    // Without a usable setting the counts are half the processors, kept between 4 and 16 but not
    // above the processors there are: 10 gives 5, 5 gives 4, 2 gives 2 and 40 gives 16. A setting
    // is not held to those bounds, as "24" on 2 processors shows. On 12 processors "+6" equals the
    // default, so only the case with 2 processors proves that a plus sign is accepted.
    struct Case {
        unsigned processors;
        std::optional<std::string> setting;
        int32_t threads;
    } cases[] = {
        {1, std::nullopt, 1},   {2, std::nullopt, 2},   {4, std::nullopt, 4},  {5, std::nullopt, 4},
        {10, std::nullopt, 5},  {12, std::nullopt, 6},  {16, std::nullopt, 8}, {40, std::nullopt, 16},
        {0, std::nullopt, 4},  // none reported: counted as 8
        {12, "0", 6},           {12, "-3", 6},          {12, " 6", 6},         {12, "six", 6},
        {12, "6 ", 6},          {12, "+-3", 6},         {12, "", 6},           {12, "99999999999", 6},
        {12, "+6", 6},          {2, "+6", 6},           {2, "24", 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.processors << " processors, LLM_RS_THREADS="
                                          << c.setting.value_or("(unset)"));
        ScopedEnv env("LLM_RS_THREADS", c.setting);
        // The variable has to be read during this call, not once per process, since each turn of
        // the loop sets another value.
        llama_context_params params = llm_context_params(*real_runtime(), 4096, c.processors);
        EXPECT_EQ(params.n_threads, c.threads);
        EXPECT_EQ(params.n_threads_batch, c.threads);
        EXPECT_EQ(params.n_ctx, 4096u);
        EXPECT_EQ(params.n_batch, 512u);
    }
}

TEST(Context, FlashAttentionAndSlidingWindowSettings) {
    // Taken from the runtime, so cases that leave a setting alone hold whatever default the
    // library has.
    const llama_context_params defaults = real_runtime()->llama_context_default_params();
    // For flash attention a number above 0 enables, 0 or below disables, and text that is no
    // number keeps the default. The sliding window setting takes just "0" or "1"; "10", "yes" and
    // " 1" keep the default.
    struct Case {
        std::optional<std::string> flash, swa;
        llama_flash_attn_type flash_type;
        bool swa_full;
    } cases[] = {
        {std::nullopt, std::nullopt, defaults.flash_attn_type, defaults.swa_full},
        {"-1", "1", LLAMA_FLASH_ATTN_TYPE_DISABLED, true},
        {"0", "0", LLAMA_FLASH_ATTN_TYPE_DISABLED, false},
        {"2", "10", LLAMA_FLASH_ATTN_TYPE_ENABLED, defaults.swa_full},
        {"+1", "yes", LLAMA_FLASH_ATTN_TYPE_ENABLED, defaults.swa_full},
        {"on", " 1", defaults.flash_attn_type, defaults.swa_full},
    };
    ASSERT_NE(defaults.flash_attn_type, LLAMA_FLASH_ATTN_TYPE_DISABLED);  // so -1 is seen to change it
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "LLM_RS_FLASH_ATTN=" << c.flash.value_or("(unset)")
                                          << " LLM_RS_SWA_FULL=" << c.swa.value_or("(unset)"));
        ScopedEnv flash("LLM_RS_FLASH_ATTN", c.flash), swa("LLM_RS_SWA_FULL", c.swa);
        llama_context_params params = llm_context_params(*real_runtime(), 4096, 2);
        EXPECT_EQ(params.flash_attn_type, c.flash_type);
        EXPECT_EQ(params.swa_full, c.swa_full);
        EXPECT_EQ(params.n_ubatch, defaults.n_ubatch);
    }
}

// Static functions can stand in for the runtime's entry points without an object, so the count is
// static too. model_free still frees the model after counting it.
struct FreeWatch {
    static inline int models_freed = 0;
    static void model_free(llama_model* model) {
        ++models_freed;
        real_runtime()->llama_model_free(model);
    }
    static llama_context* no_context(llama_model*, llama_context_params) { return nullptr; }
};

TEST(Context, CreatedContextRunsAndAFailedOneReleasesItsModel) {
    LlmContext ctx = make_context(real_runtime(), "llama-forced.gguf", 1024);
    ASSERT_TRUE(ctx.handle());
    EXPECT_EQ(ctx.n_ctx(), 1024u);
    EXPECT_TRUE(ctx.cached_tokens.empty());

    // Loading stays real, so the failure comes only when a live model has already been handed
    // over.
    auto refusing = bent_runtime([](LlmBackend& b) {
        b.llama_init_from_model = FreeWatch::no_context;
        b.llama_model_free = FreeWatch::model_free;
    });
    auto failed = create_llm_context(load_model(refusing, "llama-forced.gguf"), 1024);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "failed to create llama context");
    // The model was passed as a temporary and is gone by now; exactly one call means it was
    // neither leaked nor freed twice.
    EXPECT_EQ(FreeWatch::models_freed, 1);
}

TEST(Tokenize, PromptsBecomeTokens) {
    LlmModel model = load_model(real_runtime(), "llama-forced.gguf");
    // An empty prompt gives an empty list, not an error, and no leading space is added to it; text
    // generation is what turns an empty list into an error.
    auto empty = tokenize_prompt(model, "", true);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());

    // Special-token text is one token only when asked for.
    auto special = tokenize_prompt(model, "<|im_start|>", true);
    ASSERT_TRUE(special);
    ASSERT_EQ(special->size(), 1u);
    EXPECT_EQ(*token_piece(model, special->front()), "");  // control tokens are not rendered
    auto plain = tokenize_prompt(model, "<|im_start|>", false);
    ASSERT_TRUE(plain);
    EXPECT_GT(plain->size(), 1u);

    // A piece can be a single byte of a longer character, so only the joined string can be
    // compared.
    std::string text;
    for (int32_t token : *plain) text += *token_piece(model, token);
    EXPECT_EQ(text, "\u2581<|im_start|>");  // the tokenizer's leading space, in byte tokens

    EXPECT_EQ(tokenize_prompt(model, std::string_view("a\0b", 3), false).error(), "prompt contains NUL");
}

// A tokenizer that first claims to need more room than the prompt's bytes plus 32.
struct ShortTokenize {
    // The buffer size offered on each call, in order, which shows both the first guess and the
    // size of the retry.
    static inline std::vector<int32_t> rooms;
    static inline int answers_short = 0;
    static int32_t tokenize(const llama_vocab* vocab, const char* text, int32_t length, llama_token* tokens,
                            int32_t room, bool add_special, bool parse_special) {
        rooms.push_back(room);
        if (answers_short > 0) {
            --answers_short;
            // Mimics the answer for a buffer that is too small: the needed size as a negative
            // number, with no tokens written. 40 is more than the 32 spare places, so the first
            // buffer really is too short.
            return -(length + 40);
        }
        return real_runtime()->llama_tokenize(vocab, text, length, tokens, room, add_special, parse_special);
    }
};

TEST(Tokenize, RetriesOnceWithTheRoomAskedFor) {
    LlmModel model = load_model(bent_runtime([](LlmBackend& b) { b.llama_tokenize = ShortTokenize::tokenize; }),
                                "llama-forced.gguf");
    // Uses the unchanged runtime, so the retry must give the same tokens as a call that fits at
    // once.
    LlmModel reference = load_model(real_runtime(), "llama-forced.gguf");
    const std::string prompt = "<|im_start|>user\nhello<|im_end|>";

    ShortTokenize::answers_short = 1;
    auto tokens = tokenize_prompt(model, prompt, true);
    ASSERT_TRUE(tokens) << tokens.error();
    EXPECT_EQ(*tokens, *tokenize_prompt(reference, prompt, true));
    // The prompt has 32 bytes, so the first call offers 64 places and the second the 72 that were
    // asked for.
    EXPECT_EQ(ShortTokenize::rooms, (std::vector<int32_t>{int32_t(prompt.size() + 32), int32_t(prompt.size() + 40)}));

    // The second short answer meets the retry, and there is no third attempt.
    ShortTokenize::answers_short = 2;
    EXPECT_EQ(tokenize_prompt(model, prompt, true).error(), "tokenization failed");
}

}  // namespace
}  // namespace vl::test
