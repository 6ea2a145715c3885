// The ONNX Runtime binding on the generated speaker-model fixtures.
#include "onnx/onnx.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>

using namespace vl::onnx;

namespace {

// The fixtures are generated into the build tree, so the path starts from the build folder
// compiled into the test.
std::filesystem::path model(const std::string& name) {
    return std::filesystem::path(VELLORAN_BINARY_DIR) / "fixtures/diar/models" / name;
}

// Opens a fixture that has to load. GoogleTest's ASSERT macros need a function returning void, so
// a failure is recorded with EXPECT and the test is then left by an exception.
Session open(const std::string& name) {
    auto session = Session::open(model(name), SessionOptions{GraphOptimization::layout, 2, 1});
    EXPECT_TRUE(session) << session.error();
    if (!session) throw std::runtime_error(session.error());
    return std::move(*session);
}

// Runs a speaker-model fixture on `frames` feature frames with an empty cache and FIFO.
vl::Result<std::vector<Value>> run_speaker_model(Session& session, int64_t frames) {
    // One buffer of silence shared by all runs. `frames` may be at most 2000, since `first` must
    // not reach past the end; 216 frames take 216 * 128 = 27648 floats of it.
    static const std::vector<float> chunk(2000 * 128, 0.0f);
    const std::array<int64_t, 1> length{frames}, zero{0};
    // A shape with a zero dimension holds no elements, so the cache and the FIFO are passed with
    // empty data and a length of 0.
    const std::array<InputTensor, 6> inputs{
        InputTensor::f32("chunk", {1, frames, 128}, std::span(chunk).first(size_t(frames) * 128)),
        InputTensor::i64("chunk_lengths", {1}, length),
        InputTensor::f32("spkcache", {1, 0, 512}, {}),
        InputTensor::i64("spkcache_lengths", {1}, zero),
        InputTensor::f32("fifo", {1, 0, 512}, {}),
        InputTensor::i64("fifo_lengths", {1}, zero),
    };
    // The results come back in this order: the tests read predictions at index 0 and embeddings at
    // index 1.
    const std::array<std::string, 2> outputs{"spkcache_fifo_chunk_preds", "chunk_pre_encode_embs"};
    return session.run(inputs, outputs);
}

}  // namespace

TEST(OnnxSession, RunsWithEmptyTensorsAndReadsOutputsByName) {
    auto session = open("probe.onnx");
    auto outputs = run_speaker_model(session, 216);
    ASSERT_TRUE(outputs) << outputs.error();
    ASSERT_EQ(outputs->size(), 2u);
    // The 216 input frames come out as 27, one for every eight, with four values each.
    EXPECT_EQ((*outputs)[0].shape().value(), (std::vector<int64_t>{1, 27, 4}));
    EXPECT_EQ((*outputs)[1].shape().value(), (std::vector<int64_t>{1, 27, 512}));
    EXPECT_EQ((*outputs)[0].element_type().value(), ElementType::float32);
    auto preds = (*outputs)[0].float_data();
    ASSERT_TRUE(preds);
    // The data is one flat run over all dimensions: 1 * 27 * 4 = 108 floats.
    EXPECT_EQ(preds->size(), 27u * 4);
}

TEST(OnnxSession, ErrorsAreTexts) {
    auto missing = Session::open("/nonexistent/model.onnx", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "File at `/nonexistent/model.onnx` does not exist");

    // The file exists but is no model. Only the presence of a text is checked, not its wording.
    auto garbage = Session::open(model("not_a_model.onnx"), {});
    ASSERT_FALSE(garbage);
    EXPECT_FALSE(garbage.error().empty());

    // An output of another element type is named; a missing output fails the run.
    auto ints = open("embs_int64.onnx");
    // The run itself succeeds with int64 output; the mismatch is reported only when the values are
    // asked for as floats.
    auto outputs = run_speaker_model(ints, 16);
    ASSERT_TRUE(outputs) << outputs.error();
    EXPECT_EQ((*outputs)[1].element_type().value(), ElementType::int64);
    auto data = (*outputs)[1].float_data();
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error(), "the tensor holds int64 elements, not float32");

    // This model lacks one of the two outputs that run_speaker_model asks for by name, and the
    // error has to say which.
    auto no_embs = open("no_embs_output.onnx");
    auto failed = run_speaker_model(no_embs, 16);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("chunk_pre_encode_embs"), std::string::npos) << failed.error();
}

// Values are returned as the stored text, so "0040" keeps its zeros and is not turned into a
// number. An absent key is a success holding nullopt, not an error.
TEST(OnnxSession, CustomMetadata) {
    auto session = open("meta_numbers.onnx");
    EXPECT_EQ(session.custom_metadata("fifo_len").value(), std::optional<std::string>("20"));
    EXPECT_EQ(session.custom_metadata("spkcache_len").value(), std::optional<std::string>("0040"));
    EXPECT_EQ(session.custom_metadata("absent").value(), std::nullopt);
}

TEST(OnnxEnvironment, TheLibraryPathCanBeOverriddenAndAFailedLoadIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the environment loads once
    // The exit code tells the outcomes apart: 4 if the override was ignored, 0 if the load
    // succeeded after all, 3 for the expected failure. The child prints both errors with a bar
    // between them, and the pattern requires that opening a session after the failed load reports
    // the same cause.
    EXPECT_EXIT(
        {
            setenv("VELLORAN_ONNXRUNTIME", "/nonexistent/libonnxruntime.so.1", 1);
            if (runtime_library_path() != "/nonexistent/libonnxruntime.so.1") std::_Exit(4);
            auto env = ensure_environment();
            if (env) std::_Exit(0);
            auto again = Session::open(model("probe.onnx"), {});
            fprintf(stderr, "%s|%s\n", env.error().c_str(), again ? "" : again.error().c_str());
            std::_Exit(3);
        },
        testing::ExitedWithCode(3),
        "failed to load /nonexistent/libonnxruntime.so.1: .*\\|failed to load /nonexistent/libonnxruntime.so.1");
}
