#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "library/library.h"
#include "library/storage.h"
#include "tests/library/scratch_dir.h"
#include "tests/maintenance/file_helpers.h"

namespace fs = std::filesystem;

namespace {

// Writes a file of exactly this many bytes, so the expected totals can be added up by hand.
void write_file(const fs::path& path, size_t bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// A private local and roaming data folder per test.
class StorageTest : public ::testing::Test {
protected:
    // The variables must be set before the places are resolved. storage_info takes no folder
    // argument and finds its data through the environment, so this also keeps it away from the
    // user's real data.
    void SetUp() override {
        setenv("XDG_DATA_HOME", (root / "local").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "roaming").c_str(), 1);
        data = root / "local" / "com.olvenmark.stt";
        places = vl::resolve_data_places();
    }
    // Runs after a failed ASSERT or a skip as well. An immutable file cannot be deleted, so the
    // flag has to come off before the scratch folder is cleared away.
    void TearDown() override {
        library.close();
        if (!immutable.empty()) set_immutable(immutable, false);
    }

    // Steps that record the order in which they ran.
    vl::DeleteAllDataSteps recording_steps() {
        // The steps capture this fixture, and they read their answers when they run, so a test may
        // change idle_answer or ai_answer between runs.
        return {
            .ensure_idle = [this]() -> vl::Result<> { calls.push_back("idle"); return idle_answer; },
            .delete_ai_models = [this]() -> vl::Result<> {
                // The note records the disk at this moment. A plain "ai" in calls proves that the
                // models were deleted before the step ran, and "reset" proves the same for the
                // settings file.
                calls.push_back(fs::exists(data / "models") ? "ai (models still there)" : "ai");
                return ai_answer;
            },
            .reset_settings = [this] {
                calls.push_back(fs::exists(root / "roaming" / "com.olvenmark.stt" / "settings.json")
                                    ? "reset (settings still there)"
                                    : "reset");
            },
        };
    }

    // Declared first because root is taken from it, and members are destroyed in reverse order, so
    // the library goes before its folder does.
    ScratchDir scratch{"storage"};
    const fs::path root = scratch.path();
    fs::path data, immutable;
    vl::DataPlaces places;
    vl::Library library;
    std::vector<std::string> calls;
    // Both start out as success, so a test sets only the refusal it needs.
    vl::Result<> idle_answer, ai_answer;
};

TEST_F(StorageTest, NewUserHasNothing) {
    EXPECT_EQ(places.models_dir, data / "models");
    EXPECT_EQ(places.llm_dir, data / "llm");
    EXPECT_EQ(places.library_db, data / "library.db");
    EXPECT_EQ(places.settings_file, root / "roaming" / "com.olvenmark.stt" / "settings.json");
    EXPECT_EQ(vl::to_json(vl::storage_info()).dump(), R"({"modelsBytes":0,"libraryBytes":0,"runtimeBytes":0})");
    // Asking for places and sizes must not create the folder.
    EXPECT_FALSE(fs::exists(data));
}

// Settings, library and models live in the XDG folders (or their defaults under HOME), also
// for a user who has Windows' folder variables set (for Wine, say).
TEST_F(StorageTest, PlacesAreTheXdgFoldersWhateverAppdataSays) {
    // Decoys: none of the expected paths below lies under these two folders.
    setenv("APPDATA", (root / "appdata").c_str(), 1);
    setenv("LOCALAPPDATA", (root / "localappdata").c_str(), 1);
    setenv("HOME", (root / "home").c_str(), 1);
    struct Case {
        bool xdg_set;
        fs::path config, data;
    };
    // The second row removes the XDG variables for good, so it has to come last. SetUp puts them
    // back for the next test.
    const Case cases[] = {
        {true, root / "roaming", root / "local"},
        {false, root / "home" / ".config", root / "home" / ".local" / "share"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        if (!c.xdg_set) {
            unsetenv("XDG_CONFIG_HOME");
            unsetenv("XDG_DATA_HOME");
        }
        vl::DataPlaces at = vl::resolve_data_places();
        const fs::path local = c.data / "com.olvenmark.stt";
        EXPECT_EQ(at.settings_file, c.config / "com.olvenmark.stt" / "settings.json");
        EXPECT_EQ(at.library_db, local / "library.db");
        EXPECT_EQ(at.models_dir, local / "models");
        EXPECT_EQ(at.llm_dir, local / "llm");
    }
    unsetenv("APPDATA");
    unsetenv("LOCALAPPDATA");
}

TEST_F(StorageTest, FolderSizesFollowFolderLinksAndEndOnCycles) {
    write_file(data / "models" / "a.gguf", 100);
    write_file(data / "models" / "packs" / "b.bin", 200);
    write_file(data / "llm" / "bin" / "lib.so", 50);
    write_file(root / "elsewhere" / "big.onnx", 1000);
    fs::create_directory_symlink(root / "elsewhere", data / "models" / "linked");  // counts its target's tree
    fs::create_symlink(root / "elsewhere" / "big.onnx", data / "models" / "file-link");  // counts itself
    fs::create_directory_symlink(data / "models", data / "models" / "packs" / "loop");  // a cycle
    fs::create_symlink(root / "gone", data / "models" / "dangling");
    // A link that is not followed counts with its own size, which on Linux is the length of the
    // path it holds. Hence the links to a file and to a missing target add a few bytes each, not
    // 1000.
    const uint64_t link_sizes = (root / "elsewhere" / "big.onnx").string().size() + (root / "gone").string().size();

    // The linked folder brings in the 1000 bytes of big.onnx. The loop back to models adds
    // nothing, because that folder has already been counted.
    EXPECT_EQ(vl::dir_size(data / "models"), 100 + 200 + 1000 + link_sizes);
    EXPECT_EQ(vl::dir_size(data / "missing"), 0u);
    EXPECT_EQ(vl::dir_size(data / "models" / "a.gguf"), 0u);  // not a folder
    EXPECT_EQ(vl::storage_info().models_bytes, 100 + 200 + 1000 + link_sizes);
    EXPECT_EQ(vl::storage_info().runtime_bytes, 50u);

    // Two links into one another's folders end as well.
    write_file(root / "x" / "f", 7);
    write_file(root / "y" / "g", 3);
    fs::create_directory_symlink(root / "y", root / "x" / "to-y");
    fs::create_directory_symlink(root / "x", root / "y" / "to-x");
    // The walk goes from x to y and meets x again, where it stops: 7 for f and 3 for g, each
    // counted once.
    EXPECT_EQ(vl::dir_size(root / "x"), 7u + 3u);
}

// "Downloaded models" counts what deleting them removes; the language-model runtime, which
// stays, counts only towards all data.
TEST_F(StorageTest, ModelsBytesCountOnlyWhatDeletingTheModelsRemoves) {
    const fs::path llm = data / "llm";
    write_file(llm / "bin" / "libllama.v0.9.0.so", 3000);
    write_file(llm / "llama-v0.9.0-linux-x64.zip", 700);
    // The unpacked library and its finished archive are both runtime: 3000 + 700 = 3700.
    EXPECT_EQ(vl::to_json(vl::storage_info()).dump(), R"({"modelsBytes":0,"libraryBytes":0,"runtimeBytes":3700})");

    write_file(data / "models" / "speech.gguf", 100);
    write_file(llm / "Hy-MT2-7B-Q4_K_M.gguf", 40);
    write_file(llm / "gemma-4-E2B-it-Q4_K_M.gguf.part", 5);
    write_file(llm / "llama-v0.9.0-linux-x64.zip.part", 6);
    write_file(llm / "tts" / "basic" / "voice.onnx", 20);
    // 100 + 40 + 5 + 6 + 20 = 171. Unfinished downloads count as models, even that of the runtime
    // archive, while the finished archive stays under runtime.
    EXPECT_EQ(vl::to_json(vl::storage_info()).dump(), R"({"modelsBytes":171,"libraryBytes":0,"runtimeBytes":3700})");
}

TEST_F(StorageTest, LibraryBytesCountTheDatabaseAndItsCompanions) {
    ASSERT_TRUE(vl::library_start_session(library, "listen", "Mic"));
    // Taken while the library is open, as SQLite keeps the -wal and -shm files beside the database
    // only while it is in use.
    const uint64_t open_total = fs::file_size(data / "library.db") + fs::file_size(data / "library.db-wal") +
                                fs::file_size(data / "library.db-shm");
    EXPECT_EQ(vl::storage_info().library_bytes, open_total);

    library.close();  // the last connection folds the journal back and removes both companions
    ASSERT_FALSE(fs::exists(data / "library.db-wal"));
    ASSERT_FALSE(fs::exists(data / "library.db-shm"));
    EXPECT_EQ(vl::storage_info().library_bytes, fs::file_size(data / "library.db"));
}

TEST_F(StorageTest, DeleteAllDataErasesEverythingInOrder) {
    // Starting the session opens the library and gives the id that the line is stored under, so
    // there is real content to erase.
    ASSERT_TRUE(vl::library_add_line(library, {.session = *vl::library_start_session(library, "listen", {}),
                                               .text = "keep me?"}));
    write_file(data / "models" / "m.gguf", 10);
    write_file(root / "outside" / "precious", 5);
    fs::create_directory_symlink(root / "outside", data / "models" / "link");
    write_file(data / "llm" / "bin" / "libllama.so", 10);
    // A file the app does not know. Deletion has to remove its own items by name and not the whole
    // data folder.
    write_file(data / "unrelated.txt", 3);
    write_file(*places.settings_file, 20);
    ASSERT_TRUE(library.is_open());

    auto result = vl::delete_all_data(&library, recording_steps(), places);
    ASSERT_TRUE(result) << result.error();
    // Neither note carries a "still there" suffix, so the models were gone before the AI step and
    // the settings file before the reset.
    EXPECT_EQ(calls, (std::vector<std::string>{"idle", "ai", "reset"}));
    EXPECT_FALSE(fs::exists(data / "models"));
    EXPECT_FALSE(fs::exists(data / "llm"));
    EXPECT_FALSE(fs::exists(data / "library.db"));
    EXPECT_FALSE(fs::exists(*places.settings_file));
    EXPECT_TRUE(fs::exists(root / "outside" / "precious"));  // a link is removed, not followed
    EXPECT_TRUE(fs::exists(data / "unrelated.txt"));
    EXPECT_EQ(vl::to_json(vl::storage_info()).dump(), R"({"modelsBytes":0,"libraryBytes":0,"runtimeBytes":0})");

    // The next library command starts from an empty library.
    EXPECT_FALSE(library.is_open());
    // The library was closed by the deletion, and this call opens it again on a new database.
    auto list = vl::library_list(library);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());

    // Nothing left to remove (no models folder, no -wal or -shm, no settings): still success.
    calls.clear();
    // The library pointer may be null, and parts that are already missing are not errors.
    ASSERT_TRUE(vl::delete_all_data(nullptr, recording_steps(), places));
    EXPECT_EQ(calls, (std::vector<std::string>{"idle", "ai", "reset"}));
}

TEST_F(StorageTest, RefusalsStopTheRunWhereThePartSays) {
    ASSERT_TRUE(vl::library_start_session(library, "listen", {}));
    write_file(data / "models" / "m.gguf", 10);
    write_file(data / "llm" / "x.gguf", 10);
    write_file(*places.settings_file, 20);

    // Busy: nothing changes, the library stays open.
    for (const char* text : {"stop listening first", "wait for the running download to finish (or cancel it) first"}) {
        calls.clear();
        idle_answer = vl::fail(text);
        EXPECT_EQ(vl::delete_all_data(&library, recording_steps(), places).error(), text);
        // The idle check comes first and its refusal ends the run, so the user can stop the
        // activity and try again with nothing lost.
        EXPECT_EQ(calls, (std::vector<std::string>{"idle"}));
        EXPECT_TRUE(library.is_open());
        EXPECT_TRUE(fs::exists(data / "models" / "m.gguf"));
    }
    idle_answer = {};

    // The language model cannot be unloaded: the later steps do not run.
    calls.clear();
    // By this step the library is closed and the models folder is deleted, and neither is undone.
    // The language models, the database and the settings come later and survive.
    ai_answer = vl::fail("the AI model is still busy; try again in a moment");
    EXPECT_EQ(vl::delete_all_data(&library, recording_steps(), places).error(),
              "the AI model is still busy; try again in a moment");
    EXPECT_EQ(calls, (std::vector<std::string>{"idle", "ai"}));
    EXPECT_FALSE(library.is_open());
    EXPECT_FALSE(fs::exists(data / "models"));
    EXPECT_TRUE(fs::exists(data / "llm" / "x.gguf"));
    EXPECT_TRUE(fs::exists(data / "library.db"));
    EXPECT_TRUE(fs::exists(*places.settings_file));
}

TEST_F(StorageTest, ModelFileThatCannotBeDeletedStopsWithTheSystemText) {
    int64_t session = *vl::library_start_session(library, "listen", {});
    ASSERT_TRUE(vl::library_add_line(library, {.session = session, .text = "still here"}));
    write_file(data / "models" / "stuck.gguf", 10);
    write_file(data / "llm" / "x.gguf", 10);
    write_file(*places.settings_file, 20);
    // Stored in the fixture before the flag is set, so TearDown can clear it however the test
    // ends.
    immutable = data / "models" / "stuck.gguf";
    if (!set_immutable(immutable, true)) {
        // Changing the flag needs a privilege and a file system that supports it. Where it failed
        // there is nothing to undo, so the path is emptied to keep TearDown from trying.
        immutable.clear();
        GTEST_SKIP() << "this file system cannot mark files immutable";
    }

    auto result = vl::delete_all_data(&library, recording_steps(), places);
    ASSERT_FALSE(result);
    // EPERM, error number 1 on Linux. The system's own text reaches the caller unchanged.
    EXPECT_EQ(result.error(), "Operation not permitted (os error 1)");
    EXPECT_EQ(calls, (std::vector<std::string>{"idle"}));
    // The library is closed before the models are deleted, so it stays closed even though that
    // deletion failed.
    EXPECT_FALSE(library.is_open());
    EXPECT_TRUE(fs::exists(data / "llm" / "x.gguf"));
    EXPECT_TRUE(fs::exists(*places.settings_file));

    // The next library command reopens the old database.
    auto detail = vl::library_get(library, session);
    ASSERT_TRUE(detail) << detail.error();
    ASSERT_EQ(detail->lines.size(), 1u);
    EXPECT_EQ(detail->lines[0].text, "still here");
}

}  // namespace
