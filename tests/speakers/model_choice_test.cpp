// Which speaker back end and files are chosen from the environment and the files on disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "diarization/model_choice.h"

namespace fs = std::filesystem;
using namespace vl::diar;
using Kind = SpeakerModelChoice::Kind;

namespace {

// Each test works in a folder tree of its own, named after the process id so that two test runs at
// once do not share files. Tests within one run do share the name, which is why the tree is
// removed both before and after each test. The three search folders do not exist until a helper
// puts a file in them.
class ModelChoice : public ::testing::Test {
protected:
    void SetUp() override {
        // Environment variables outlive a test, and the tests below set these two without clearing
        // them. A leftover value would decide the next test's choice.
        unsetenv("DIAR_MODEL");
        unsetenv("DIAR_RUNTIME");
        root = fs::temp_directory_path() / ("speakers-choice-" + std::to_string(getpid()));
        fs::remove_all(root);
        // Filled by position: the local data folder, the resources folder, the development folder.
        // The helpers below build their paths from the same three names, so both must change
        // together.
        search = {root / "local", root / "resources", root / "dev"};
    }
    void TearDown() override { fs::remove_all(root); }

    // Writes a one-byte file, making its folders first, and returns the path to compare against.
    // The choice has to come from names and presence, as no file here holds a real model.
    fs::path touch(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
        return path;
    }
    fs::path installed(const char* name) { return touch(root / "local" / "models" / name); }
    fs::path dev_model(const char* name) { return touch(root / "dev" / "spike" / "diar" / name); }
    // Returns the folder rather than the library file, because the folder is what a choice's
    // runtime holds.
    fs::path resource_runtime() {
        touch(root / "resources" / "speakers" / kSpeakerRuntimeLibrary);
        return root / "resources" / "speakers";
    }

    fs::path root;
    SpeakerSearch search;
};

// With both models and the runtime in place, the search would pick the worker. A DIAR_MODEL that
// names a missing file must still give none, and so must an empty value: being set is enough to
// stop the search.
TEST_F(ModelChoice, DiarModelDecidesAlone) {
    installed(kInstalledOnnxModel);
    installed(kWorkerModel);
    resource_runtime();
    setenv("DIAR_MODEL", (root / "missing.onnx").c_str(), 1);
    EXPECT_EQ(resolve_speaker_model(search).kind, Kind::none);
    setenv("DIAR_MODEL", "", 1);
    EXPECT_EQ(resolve_speaker_model(search).kind, Kind::none);
}

TEST_F(ModelChoice, DiarModelExtensionPicksTheBackEnd) {
    struct Case {
        const char* name;
        Kind kind;
    };
    const fs::path runtime = resource_runtime();
    // The match is on the last extension and respects case: "a.b.gguf" goes to the worker and
    // "m.GGUF" does not. ".gguf" alone is a file name without an extension, as std::filesystem
    // reads it, so it goes to the model kind.
    for (auto [name, kind] : {Case{"m.gguf", Kind::worker}, Case{"m.GGUF", Kind::model}, Case{"m.onnx", Kind::model},
                              Case{"plain", Kind::model}, Case{".gguf", Kind::model}, Case{"a.b.gguf", Kind::worker}}) {
        const fs::path file = touch(root / "given" / name);
        setenv("DIAR_MODEL", file.c_str(), 1);
        SpeakerModelChoice choice = resolve_speaker_model(search);
        EXPECT_EQ(choice.kind, kind) << name;
        EXPECT_EQ(choice.model, file) << name;
        if (kind == Kind::worker) {
            EXPECT_EQ(choice.runtime, runtime);
            EXPECT_FALSE(choice.fallback);
        }
    }
    // A GGUF model without a runtime cannot run anywhere.
    fs::remove_all(root / "resources");
    // The model file is still on disk, so a result of none can only come from the runtime that was
    // just removed.
    setenv("DIAR_MODEL", (root / "given" / "m.gguf").c_str(), 1);
    EXPECT_EQ(resolve_speaker_model(search).kind, Kind::none);
}

TEST_F(ModelChoice, DiarRuntimeWithoutTheLibraryMeansNoRuntime) {
    resource_runtime();
    touch(root / "env-runtime" / kSpeakerRuntimeLibrary);
    // The resources folder holds a library at this point. Finding nothing shows that a set
    // DIAR_RUNTIME is not followed by a search elsewhere.
    setenv("DIAR_RUNTIME", (root / "elsewhere").c_str(), 1);
    EXPECT_FALSE(find_speaker_runtime(search));
    setenv("DIAR_RUNTIME", (root / "env-runtime").c_str(), 1);
    EXPECT_EQ(find_speaker_runtime(search), root / "env-runtime");
    unsetenv("DIAR_RUNTIME");
    EXPECT_EQ(find_speaker_runtime(search), root / "resources" / "speakers");
    fs::remove_all(root / "resources");
    touch(root / "dev" / "speaker-runtime" / kSpeakerRuntimeLibrary);
    EXPECT_EQ(find_speaker_runtime(search), root / "dev" / "speaker-runtime");
    EXPECT_FALSE(find_speaker_runtime(SpeakerSearch{}));
}

TEST_F(ModelChoice, InstalledFilesAndDiarInfo) {
    struct Case {
        bool runtime, worker_model, onnx;
        Kind kind;
        bool available, upgrade;
        uint64_t mb;
    };
    // The download is 102 where the runtime is present and 471 where it is not, whichever models
    // are installed. An upgrade is offered in the second row alone: the ONNX model works, and the
    // runtime is there but lacks its worker model.
    const Case cases[] = {
        {true, true, true, Kind::worker, true, false, 102},
        {true, false, true, Kind::model, true, true, 102},
        {false, true, true, Kind::model, true, false, 471},
        {false, false, false, Kind::none, false, false, 471},
        {true, true, false, Kind::worker, true, false, 102},
    };
    for (const Case& c : cases) {
        // Each row starts from an empty tree, or files from the row before would change its
        // result.
        fs::remove_all(root);
        if (c.runtime) resource_runtime();
        if (c.worker_model) installed(kWorkerModel);
        if (c.onnx) installed(kInstalledOnnxModel);
        SCOPED_TRACE(testing::Message() << c.runtime << c.worker_model << c.onnx);
        SpeakerModelChoice choice = resolve_speaker_model(search);
        EXPECT_EQ(choice.kind, c.kind);
        if (c.kind == Kind::worker) {
            EXPECT_EQ(choice.model, root / "local" / "models" / kWorkerModel);
            EXPECT_EQ(choice.fallback.has_value(), c.onnx);
        }
        DiarInfo info = speaker_labels_info(search);
        EXPECT_EQ(info.available, c.available);
        EXPECT_EQ(info.upgrade, c.upgrade);
        EXPECT_EQ(info.downloadMb, c.mb);
    }
    EXPECT_EQ(diar_info_json({true, false, 102}).dump(), R"({"available":true,"upgrade":false,"downloadMb":102})");
}

TEST_F(ModelChoice, InstalledFilesWinOverDevelopmentCopies) {
    resource_runtime();
    // Both development models are present from here on, so the second half of the test shows
    // installed files beating them and not merely being found.
    const fs::path dev_onnx = dev_model(kDevOnnxModel);
    const fs::path dev_worker = dev_model(kWorkerModel);
    SpeakerModelChoice choice = resolve_speaker_model(search);
    EXPECT_EQ(choice, (SpeakerModelChoice{Kind::worker, dev_worker, root / "resources" / "speakers", dev_onnx}));

    const fs::path onnx = installed(kInstalledOnnxModel);
    const fs::path worker = installed(kWorkerModel);
    choice = resolve_speaker_model(search);
    EXPECT_EQ(choice, (SpeakerModelChoice{Kind::worker, worker, root / "resources" / "speakers", onnx}));

    // The development copy of the ONNX model has underscores; the installed name is not looked for there.
    fs::remove_all(root / "local");
    // The development worker model is still there. Removing the runtime keeps it from being
    // chosen, which leaves the ONNX name as the one thing under test.
    fs::remove_all(root / "resources");
    fs::remove(dev_onnx);
    dev_model(kInstalledOnnxModel);
    EXPECT_EQ(resolve_speaker_model(search).kind, Kind::none);
}

TEST_F(ModelChoice, ChoicesCompareAsPaths) {
    SpeakerModelChoice a{Kind::worker, "/m/x.gguf", "/r", std::nullopt};
    // std::filesystem::path compares element by element, so a doubled slash makes no difference,
    // while a different fallback or kind does.
    SpeakerModelChoice b{Kind::worker, "/m//x.gguf", "/r", std::nullopt};
    EXPECT_EQ(a, b);
    b.fallback = "/m/y.onnx";
    EXPECT_NE(a, b);
    EXPECT_NE((SpeakerModelChoice{Kind::model, "/m/x.gguf", {}, {}}), (SpeakerModelChoice{Kind::worker, "/m/x.gguf", {}, {}}));
}

}  // namespace
