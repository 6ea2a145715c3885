// The incremental decoder: batches, room, failure and recovery, logits.
#include <algorithm>

#include "llm-runtime/incremental_decoder.h"
#include "runtime_support.h"

namespace vl::test {
namespace {

// Feeds tokens and embedding vectors to an incremental decoder whose runtime notes the size of
// each batch before passing it to the real decode. The tests can thus check how input is split as
// well as the position, logits and errors that follow. feed_tokens checks ids and room and does
// the splitting, while decode_batch and decode_embeddings hand over a single batch. The noted
// sizes are static and keep growing, so a test clears them when it wants to see only later calls.
constexpr int32_t plain_token = 100;  // a byte token outside the forced answer

// Building the runtime empties the noted batch sizes and any planned failure, so this comes before
// a test reads or sets either.
IncrementalDecoder watched_decoder() {
    auto decoder = new_incremental_decoder(load_model(DecodeWatch::runtime(), "llama-forced.gguf"));
    if (!decoder) ADD_FAILURE() << decoder.error();
    return std::move(*decoder);
}

// The token the forced model says after any token outside its answer: the answer's first piece.
int32_t first_answer_token(const LlmModel& model) {
    // Searches by text, so the tests depend on no fixed id. If nothing matches, -1 can never equal
    // the offset of a largest logit, and the comparison fails.
    for (int32_t id = 0; id < model.n_vocab(); ++id)
        if (token_piece(model, id) == "This") return id;
    return -1;
}

TEST(Decoder, FeedsInBatchesOf512AndGivesTheLastLogits) {
    IncrementalDecoder decoder = watched_decoder();
    EXPECT_EQ(decoder.n_embd(), 64);
    EXPECT_EQ(decoder.n_vocab(), 266);
    EXPECT_EQ(decoder.context().n_ctx(), 16384u);
    EXPECT_EQ(decoder.last_logits().error(), "no decoder logits available");

    ASSERT_TRUE(decoder.feed_tokens({}));
    EXPECT_TRUE(DecodeWatch::batches.empty());

    std::vector<int32_t> ids(1000, plain_token);
    ASSERT_TRUE(decoder.feed_tokens(ids));
    EXPECT_EQ(DecodeWatch::batches, (std::vector<int32_t>{512, 488}));
    EXPECT_EQ(decoder.next_pos(), 1000u);

    auto logits = decoder.last_logits();
    ASSERT_TRUE(logits) << logits.error();
    ASSERT_EQ(logits->size(), 266u);
    // There is one logit per vocabulary entry, so the offset of the largest is the id of the
    // likeliest next token.
    EXPECT_EQ(std::ranges::max_element(*logits) - logits->begin(), first_answer_token(decoder.model()));
}

TEST(Decoder, RefusesIdsOutsideTheVocabularyBeforeDecoding) {
    IncrementalDecoder decoder = watched_decoder();
    ASSERT_TRUE(decoder.feed_tokens(std::vector<int32_t>{plain_token, plain_token}));
    DecodeWatch::batches.clear();
    // Valid ids run from 0 to 265, so 266 is the first one past the end. Two cases put good ids
    // before the bad one: an unchanged position shows that the whole list is checked before any of
    // it is decoded.
    const std::vector<int32_t> cases[] = {
        {plain_token, 266, plain_token},
        {-1},
        {plain_token, plain_token, INT32_MIN},
    };
    for (const auto& ids : cases) {
        EXPECT_EQ(decoder.feed_tokens(ids).error(), "token outside vocabulary");
        EXPECT_EQ(decoder.next_pos(), 2u);
    }
    EXPECT_TRUE(DecodeWatch::batches.empty());
    EXPECT_TRUE(decoder.last_logits());
}

TEST(Decoder, FullContextRefusesWhatDoesNotFit) {
    IncrementalDecoder decoder = watched_decoder();
    // Of 16384 positions this leaves 10, so 11 more tokens are refused as a whole and 10 just fit.
    // 16374 is 31 * 512 + 502, hence 32 batches.
    ASSERT_TRUE(decoder.feed_tokens(std::vector<int32_t>(16374, plain_token)));
    EXPECT_EQ(decoder.next_pos(), 16374u);
    EXPECT_EQ(DecodeWatch::batches.size(), 32u);

    EXPECT_EQ(decoder.feed_tokens(std::vector<int32_t>(11, plain_token)).error(), "decoder context is full");
    EXPECT_EQ(decoder.next_pos(), 16374u);
    ASSERT_TRUE(decoder.feed_tokens(std::vector<int32_t>(10, plain_token)));
    EXPECT_EQ(decoder.free_room(), 0u);
    EXPECT_EQ(decoder.feed_tokens(std::vector<int32_t>{plain_token}).error(), "decoder context is full");
    // An empty feed needs no room, so it succeeds even on a full context.
    EXPECT_TRUE(decoder.feed_tokens({}));

    decoder.clear();
    EXPECT_EQ(decoder.free_room(), 16384u);
    EXPECT_TRUE(decoder.feed_tokens(std::vector<int32_t>{plain_token}));
}

TEST(Decoder, FailedDecodeRefusesWorkUntilCleared) {
    IncrementalDecoder decoder = watched_decoder();
    ASSERT_TRUE(decoder.feed_tokens(std::vector<int32_t>(600, plain_token)));

    // An id out of range handed straight to a batch: the runtime answers -1.
    std::vector<int32_t> bad = {plain_token, 266};
    EXPECT_EQ(decoder.decode_batch(bad).error(), "embedding decode failed (-1)");
    EXPECT_TRUE(decoder.failed());
    // The failed batch does not move the position, but the logits of the 600 good tokens are no
    // longer given out.
    EXPECT_EQ(decoder.next_pos(), 600u);
    EXPECT_EQ(decoder.last_logits().error(), "no decoder logits available");
    // Even zero tokens are refused here, unlike on a full context: the failed state counts before
    // the amount of input.
    for (size_t n : {0, 1, 3}) {
        EXPECT_EQ(decoder.feed_tokens(std::vector<int32_t>(n, plain_token)).error(),
                  "decoder failed; clear the session before reuse");
    }
    EXPECT_EQ(decoder.ensure_room(0).error(), "decoder failed; clear the session before reuse");

    decoder.clear();
    EXPECT_FALSE(decoder.failed());
    EXPECT_EQ(decoder.next_pos(), 0u);
    EXPECT_EQ(decoder.last_logits().error(), "no decoder logits available");
    ASSERT_TRUE(decoder.feed_tokens(std::vector<int32_t>{plain_token}));
    EXPECT_EQ(decoder.next_pos(), 1u);
    EXPECT_TRUE(decoder.last_logits());
}

TEST(Decoder, BatchesLargerThan512AreRefusedAndChangeNothing) {
    IncrementalDecoder decoder = watched_decoder();
    ASSERT_TRUE(decoder.feed_tokens(std::vector<int32_t>{plain_token}));
    DecodeWatch::batches.clear();

    // The runtime would end the whole process on these.
    EXPECT_EQ(decoder.decode_batch(std::vector<int32_t>(513, plain_token)).error(),
              "decoder batch of 513 items exceeds the batch size of 512");
    // The limit counts vectors, not floats: 513 * 64 values are 513 items.
    EXPECT_EQ(decoder.decode_embeddings(std::vector<float>(513 * 64, 0.5f)).error(),
              "decoder batch of 513 items exceeds the batch size of 512");
    EXPECT_TRUE(DecodeWatch::batches.empty());
    EXPECT_EQ(decoder.next_pos(), 1u);
    // Being refused for size is not a failed decode, so the decoder goes on without clear(), and
    // the 512 tokens below bring the position from 1 to 513.
    EXPECT_FALSE(decoder.failed());
    EXPECT_TRUE(decoder.last_logits());

    ASSERT_TRUE(decoder.decode_batch(std::vector<int32_t>(512, plain_token)));
    EXPECT_EQ(decoder.next_pos(), 513u);
}

TEST(Decoder, EmbeddingVectorsAreDecodedLikeTokens) {
    IncrementalDecoder decoder = watched_decoder();
    // The embedding of a token outside the answer: the model then says the answer's first piece.
    std::vector<float> vectors(3 * 64, 0.0f);
    // The vectors lie one after another, 64 values each, so this sets the first value of each row:
    // indexes 0, 64 and 128.
    for (int row = 0; row < 3; ++row) vectors[size_t(row) * 64] = 1.0f;
    ASSERT_TRUE(decoder.ensure_room(3));
    ASSERT_TRUE(decoder.decode_embeddings(vectors));
    EXPECT_EQ(decoder.next_pos(), 3u);
    auto logits = decoder.last_logits();
    ASSERT_TRUE(logits);
    EXPECT_EQ(std::ranges::max_element(*logits) - logits->begin(), first_answer_token(decoder.model()));
    // Tokens and vectors share one run of positions, so this token follows the three vectors.
    ASSERT_TRUE(decoder.feed_tokens(std::vector<int32_t>{plain_token}));
    EXPECT_EQ(decoder.next_pos(), 4u);

    EXPECT_EQ(decoder.decode_embeddings(std::vector<float>(65, 0.0f)).error(),
              "embedding data of 65 values is not a whole number of 64-wide vectors");
    EXPECT_EQ(decoder.next_pos(), 4u);
}

}  // namespace
}  // namespace vl::test
