// Pack installation from zip archives made at test time with python3's zipfile.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/dynlib.h"
#include "common/process.h"
#include "models/catalogue.h"
#include "models/llm_files.h"
#include "models/packs.h"
#include "models/voice_pack_dirs.h"
#include "support.h"
#include "tests/fixtures/process/checked_child.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace vl::testing;

namespace {

// Writes the archive that `spec` describes (see make_zip.py) into `dir` and returns its path.
fs::path make_zip(const fs::path& dir, const json& spec, const std::string& name = "pack.zip") {
    // The description is written next to the archive as "pack.zip.json", so a test that lists the
    // scratch directory has to allow for both names.
    fs::path out = dir / name, spec_file = dir / (name + ".json");
    put_file(spec_file, spec.dump());
    // Throws on failure because gtest's ASSERT macros cannot be used in a function that returns a
    // value; the exception fails the calling test.
    if (vl::fixture::run_program("/usr/bin/python3",
                                 {VELLORAN_SOURCE_DIR "/tests/downloads/make_zip.py", out.string(), spec_file.string()})
            .code != 0)
        throw std::runtime_error("make_zip.py failed");
    return out;
}

// A mode of 0 leaves the key out of the description. Any other value holds the file type bits too,
// as in 0100755 for a regular file or 0120777 for a symbolic link.
json entry(const std::string& name, const std::string& data = "", int mode = 0) {
    json e = {{"name", name}, {"data", data}};
    if (mode) e["mode"] = mode;
    return e;
}

enum class Kind { engine, voice };

// Passes no marker files; the test that runs out of space calls the two installers directly in
// order to name them.
vl::Result<> install(Kind kind, const fs::path& archive, const fs::path& destination) {
    return kind == Kind::engine ? vl::install_engine_pack(archive, destination)
                                : vl::install_voice_pack(archive, destination);
}

// Folders end in "/" so that they differ from files of the same name. The result is sorted because
// directory iteration has no fixed order. A missing root throws.
std::vector<std::string> listing(const fs::path& root) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root))
        out.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
}

// Uses lstat so that a link is not followed, and the mask 07777 so that a setuid bit left on the
// file would show.
mode_t permissions(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

}  // namespace

TEST(Packs, SafeEntryPaths) {
    // Backslashes count as separators and a drive prefix is refused even without one. In
    // "a/../../x" the first ".." cancels "a" and the second climbs out.
    for (const char* bad : {"../x", "a/../../x", "..\\x", "/x", "\\x", "\\\\server\\share\\x", "C:\\x", "C:x", ".."})
        EXPECT_FALSE(vl::safe_entry_path(bad)) << bad;
    struct Good {
        const char* name;
        const char* path;
    };
    // A ".." is accepted while it stays inside: "a/b/../../c" comes to "c". "a/.." comes to an
    // empty path, which is allowed here but refused by both installers when it names a file.
    for (auto [name, path] : {Good{"a/../b", "b"}, Good{"a\\b\\c.txt", "a/b/c.txt"}, Good{"./a//b/", "a/b"},
                              Good{"a/..", ""}, Good{"a/b/../../c", "c"}}) {
        auto p = vl::safe_entry_path(name);
        ASSERT_TRUE(p) << name;
        EXPECT_EQ(p->string(), path) << name;
    }
}

TEST(Packs, EngineFilesLandFlatInOneFolder) {
    ScratchDir dir("engine");
    fs::path bin = dir.path() / "llm" / "bin";
    put_file(bin / "keep.txt", "not in the archive");
    // Has the name of an archive entry and must be overwritten, while keep.txt, which the archive
    // does not hold, must stay.
    put_file(bin / "libx.so", "old x");
    // Only the last part of each name is used, so "llama-b1\sub\liby.so" becomes liby.so. Folder
    // entries are skipped, which is why "../" does no harm here although a voice pack with it is
    // refused.
    auto archive = make_zip(dir.path(), {{"entries",
                                          {entry("llama-b1/"), entry("llama-b1/libx.so", "X"),
                                           entry("llama-b1\\sub\\liby.so", "Y"), entry("../"), entry("top.txt", "T"),
                                           entry("a/lib.so", "S"), entry("b/lib.dll", "D"), entry("a/dup.txt", "first"),
                                           entry("b/dup.txt", "second")}}});
    ASSERT_TRUE(vl::install_engine_pack(archive, bin));
    EXPECT_EQ(listing(bin), (std::vector<std::string>{"dup.txt", "keep.txt", "lib.dll", "lib.so", "libx.so", "liby.so",
                                                      "top.txt"}));
    EXPECT_EQ(slurp(bin / "libx.so"), "X");
    EXPECT_EQ(slurp(bin / "liby.so"), "Y");
    EXPECT_EQ(slurp(bin / "lib.so"), "S");
    EXPECT_EQ(slurp(bin / "lib.dll"), "D");
    // Two entries flatten to the same name, and the later one in the archive wins.
    EXPECT_EQ(slurp(bin / "dup.txt"), "second");
    EXPECT_EQ(slurp(bin / "keep.txt"), "not in the archive");
    EXPECT_EQ(slurp(archive).substr(0, 2), "PK");  // the archive itself stays
}

TEST(Packs, VoicePacksKeepTheirFolders) {
    ScratchDir dir("voice");
    fs::path pack = dir.path() / "tts" / "basic";
    put_file(pack / "keep.txt", "kept");
    put_file(pack / "espeak-ng-data" / "phontab", "old");
    // "a/../b.txt" lands as b.txt without making a folder "a". "data\en_dict" has no folder entry,
    // so its parent has to be created for it. "empty/" must appear although nothing is in it.
    auto archive = make_zip(dir.path(), {{"entries",
                                          {entry("espeak-ng-data/"), entry("espeak-ng-data/voices/"),
                                           entry("espeak-ng-data/phontab", "new"), entry("a/../b.txt", "B"),
                                           entry("data\\en_dict", "dict"), entry("empty/")}}});
    ASSERT_TRUE(vl::install_voice_pack(archive, pack));
    EXPECT_EQ(listing(pack), (std::vector<std::string>{"b.txt", "data/", "data/en_dict", "empty/", "espeak-ng-data/",
                                                       "espeak-ng-data/phontab", "espeak-ng-data/voices/", "keep.txt"}));
    EXPECT_EQ(slurp(pack / "espeak-ng-data" / "phontab"), "new");
    EXPECT_EQ(slurp(pack / "b.txt"), "B");
    EXPECT_EQ(slurp(pack / "keep.txt"), "kept");
}

TEST(Packs, ModeBits) {
    ScratchDir dir("modes");
    // Installed files end up with one of two modes. With execute bits in the archive it is 0755,
    // so the setuid bit and the write bits for others are dropped. Otherwise it is 0644, also for
    // an entry stored as 0600 or without a mode.
    auto archive = make_zip(dir.path(), {{"entries",
                                          {entry("bin/say", "#!/bin/sh\n", 0100755), entry("bin/setuid", "x", 0104755),
                                           entry("bin/everyone", "x", 0100777), entry("private.txt", "x", 0100600),
                                           entry("plain.txt", "x")}}});
    fs::path pack = dir.path() / "pack";
    ASSERT_TRUE(vl::install_voice_pack(archive, pack));
    EXPECT_EQ(permissions(pack / "bin" / "say"), 0755u);
    EXPECT_EQ(permissions(pack / "bin" / "setuid"), 0755u);
    EXPECT_EQ(permissions(pack / "bin" / "everyone"), 0755u);
    EXPECT_EQ(permissions(pack / "private.txt"), 0644u);
    EXPECT_EQ(permissions(pack / "plain.txt"), 0644u);
}

TEST(Packs, Refusals) {
    const std::string bad_engine = "bad entry in engine pack", bad_voice = "bad entry in voice pack";
    struct Case {
        const char* what;
        Kind kind;
        json spec;
        std::string error;  // a prefix when it ends in ": "
        // False makes no claim: the destination may or may not exist after such a refusal.
        bool before_writing = false;  // refused before the destination is made
    };
    auto only = [](json e) { return json{{"entries", json::array({e})}}; };
    // The cap applies to the sum: two entries of 3000000000 bytes declare 6000000000, over the
    // 4294967296 of 4 GiB, though each alone would fit. In the last row the sizes are 16 and 2^64
    // - 8, so a 64-bit sum would wrap round to 8 and look tiny. The row with the declared size of
    // 3 holds five bytes, so it is caught while unpacking, not from the sum.
    const std::vector<Case> cases = {
        {"engine entry climbing out", Kind::engine, only(entry("../x", "x")), bad_engine},
        {"engine entry climbing out later", Kind::engine, only(entry("a/../../x", "x")), bad_engine},
        {"engine entry without a file name", Kind::engine, only(entry("a/..", "x")), bad_engine},
        {"engine entry with a root", Kind::engine, only(entry("/etc/x", "x")), bad_engine},
        {"engine entry with a drive", Kind::engine, only(entry("C:\\x", "x")), bad_engine},
        {"voice entry climbing out", Kind::voice, only(entry("../b", "x")), bad_voice},
        {"voice folder entry climbing out", Kind::voice, only(entry("../")), bad_voice},
        {"voice entry naming the destination", Kind::voice, only(entry("a/..", "x")), bad_voice},
        {"symbolic link, engine", Kind::engine, only(entry("link", "/etc/passwd", 0120777)), bad_engine},
        {"symbolic link, voice", Kind::voice, only(entry("link", "/etc/passwd", 0120777)), bad_voice},
        {"a pipe", Kind::voice, only(entry("fifo", "", 010644)), bad_voice},
        {"a bad CRC", Kind::voice, {{"entries", {entry("a.txt", "hello")}}, {"patch", {{{"entry", 0}, {"crc", true}}}}},
         "CRC error"},
        {"a deflated entry with a bad CRC", Kind::engine,
         {{"entries", {{{"name", "a.txt"}, {"data", std::string(5000, 'z')}, {"method", "deflated"}}}},
          {"patch", {{{"entry", 0}, {"crc", true}}}}},
         "CRC error"},
        {"an unsupported compression method", Kind::engine,
         {{"entries", {entry("a.txt", "hello")}}, {"patch", {{{"entry", 0}, {"method", 97}}}}},
         "Compression method not supported"},
        {"a truncated archive", Kind::voice, {{"entries", {entry("a.txt", "hello")}}, {"truncate", 10}}, "bad voice pack: "},
        {"content past its declared size", Kind::voice,
         {{"entries", {entry("a.txt", "hello")}}, {"patch", {{{"entry", 0}, {"size", 3}}}}}, bad_voice},
        {"declared sizes over the cap", Kind::engine,
         {{"entries", {entry("a", "1"), entry("b", "2")}},
          {"patch", {{{"entry", 0}, {"size", 3000000000u}}, {{"entry", 1}, {"size", 3000000000u}}}}},
         "bad engine pack: larger than 4 GiB unpacked", true},
        {"declared sizes whose sum wraps", Kind::voice,
         {{"entries", {entry("a", "0123456789abcdef"), entry("b", "2")}},
          {"patch", {{{"entry", 1}, {"size64", UINT64_MAX - 7}}}}},
         "bad voice pack: larger than 4 GiB unpacked", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir("refuse");
        auto archive = make_zip(dir.path(), c.spec);
        // The test does not create this folder, so if it exists afterwards the installer made it.
        fs::path destination = dir.path() / "out";
        auto r = install(c.kind, archive, destination);
        std::string error = r ? "success" : r.error();
        if (c.error.ends_with(": "))
            EXPECT_TRUE(error.starts_with(c.error)) << error;
        else
            EXPECT_EQ(error, c.error);
        // Nothing lands outside the destination, and no link or special file inside it.
        for (auto& path : listing(dir.path()))
            EXPECT_TRUE(path.starts_with("out/") || path.starts_with("pack.zip")) << path;
        if (fs::exists(destination)) {
            for (auto& e : fs::recursive_directory_iterator(destination))
                EXPECT_TRUE(e.is_regular_file() || e.is_directory()) << e.path();
            // Reached only if the destination exists, which the rows refused on their declared
            // sizes must not have caused.
            EXPECT_FALSE(c.before_writing);
        }
        // A failed entry leaves no temporary file behind.
        if (fs::exists(destination)) {
            for (auto& path : listing(destination)) EXPECT_FALSE(path.ends_with(".part")) << path;
        }
    }
}

TEST(Packs, ArchivesThatCannotBeRead) {
    ScratchDir dir("unreadable");
    put_file(dir.path() / "not.zip", "hello, this is not an archive");
    EXPECT_EQ(vl::install_engine_pack(dir.path() / "not.zip", dir.path() / "bin").error(),
              "bad engine pack: Not a zip archive");
    // An archive that cannot be opened gives the plain system error, without the "bad voice pack:
    // " prefix that unreadable content gets.
    EXPECT_EQ(vl::install_voice_pack(dir.path() / "absent.zip", dir.path() / "v").error(), vl::os_error_text(ENOENT));
    EXPECT_FALSE(fs::exists(dir.path() / "bin"));
}

TEST(Packs, WhatStandsAtTheFinalName) {
    ScratchDir dir("standing");
    fs::path pack = dir.path() / "pack";
    // a.txt comes first in the archive, so it is already installed when x.txt fails.
    auto archive = make_zip(dir.path(), {{"entries", {entry("a.txt", "A"), entry("x.txt", "X")}}});

    // A folder where a file goes: the rename fails, the install says so and no temporary file stays.
    fs::create_directories(pack / "x.txt" / "inside");
    EXPECT_EQ(vl::install_voice_pack(archive, pack).error(), vl::os_error_text(EISDIR));
    // The failed install is not rolled back: a.txt stays, and the folder in the way keeps its
    // contents.
    EXPECT_EQ(listing(pack), (std::vector<std::string>{"a.txt", "x.txt/", "x.txt/inside/"}));
    fs::remove_all(pack / "x.txt");

    // A link where a file goes is replaced, never written through.
    put_file(dir.path() / "outside.txt", "untouched");
    // Writing through this link would change a file outside the pack, so the checks look at both
    // ends of it.
    fs::create_symlink(dir.path() / "outside.txt", pack / "x.txt");
    ASSERT_TRUE(vl::install_voice_pack(archive, pack));
    EXPECT_EQ(slurp(dir.path() / "outside.txt"), "untouched");
    EXPECT_FALSE(fs::is_symlink(pack / "x.txt"));
    EXPECT_EQ(slurp(pack / "x.txt"), "X");
    EXPECT_EQ(listing(pack), (std::vector<std::string>{"a.txt", "x.txt"}));
}

// Temporary names are never names an archive may hold, and never longer than the longest one.
TEST(Packs, EntriesNamedLikeTemporaryFilesAreInstalledToo) {
    // The ".part" name comes before its partner for x and after it for y, so a temporary file
    // called "x.part" or "y.part" would collide in one order or the other. The last name has 255
    // characters, the usual limit for a file name on Linux, so a temporary name made by adding a
    // suffix to it could not be created.
    const std::vector<std::pair<std::string, std::string>> files = {{"x.part", "P"}, {"x.bin", "B"}, {"y.bin", "Y"},
                                                                    {"y.part", "Q"}, {"z", "Z"},     {"z.part", "R"},
                                                                    {std::string(255, 'n'), "the longest name"}};
    json entries = json::array();
    std::vector<std::string> names;
    for (auto& [name, data] : files) entries.push_back(entry(name, data)), names.push_back(name);
    // Sorted the same way as listing(), so the two can be compared directly.
    std::sort(names.begin(), names.end());
    for (Kind kind : {Kind::engine, Kind::voice}) {
        SCOPED_TRACE(kind == Kind::engine ? "engine" : "voice");
        ScratchDir dir("names");
        auto archive = make_zip(dir.path(), {{"entries", entries}});
        fs::path out = dir.path() / "out";
        ASSERT_TRUE(install(kind, archive, out));
        EXPECT_EQ(listing(out), names);
        for (auto& [name, data] : files) EXPECT_EQ(slurp(out / name), data) << name;
    }
}

// An installation that runs out of space (a file-size limit here) leaves no temporary file, and
// the files that tell the pack is installed are not there, whatever their place in the archive.
TEST(Packs, AnInstallationThatRunsOutOfSpaceDoesNotCountAsInstalled) {
    // Four times the 64 KiB limit set in the child, so this file cannot be written there while the
    // small ones fit.
    const std::string big = pattern_bytes(256 * 1024);
    const vl::VoicePack* basic = vl::find_voice_pack("tts-basic");
    ASSERT_TRUE(basic);
    struct Case {
        Kind kind;
        json entries;
        // The names whose presence says that the pack is installed. They are handed to the
        // installer, which has to keep them from appearing before everything else is in place.
        std::vector<std::string_view> markers;
    };
    // The big file comes last in both archives, after the marker files. Installing strictly in
    // archive order would put the markers in place before the failure, and a half-installed pack
    // would count as complete.
    const std::vector<Case> cases = {
        {Kind::engine,
         {entry("llama/"), entry("llama/" + std::string(vl::llm_runtime_library), "lib"), entry("llama/libggml.so", big)},
         {vl::llm_runtime_library}},
        {Kind::voice,
         {entry("espeak-ng", "#!/bin/sh\n", 0100755), entry("espeak-ng-data/"), entry("espeak-ng-data/phondata", "data"),
          entry("espeak-ng-data/en_dict", big)},
         {vl::BASIC_VOICE_MARKERS.begin(), vl::BASIC_VOICE_MARKERS.end()}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.kind == Kind::engine ? "engine" : "voice");
        ScratchDir dir("full");
        // Made before the fork, so the file-size limit does not affect building the archive.
        auto archive = make_zip(dir.path(), {{"entries", c.entries}});
        fs::path out = dir.path() / "out";
        // The limit is set in a child because it holds for the whole process, and an ordinary
        // process cannot raise its hard limit again.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            // With SIGXFSZ ignored, a write past this limit fails with EFBIG and does not kill the
            // process, so the installer gets to clean up and return an error.
            rlimit limit{64 * 1024, 64 * 1024};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            auto r = c.kind == Kind::engine ? vl::install_engine_pack(archive, out, c.markers)
                                            : vl::install_voice_pack(archive, out, c.markers);
            // Only the expected error gives exit code 0. An install that succeeds gives 1, so a
            // limit that had no effect fails the test too.
            _exit(r ? 1 : r.error() == vl::os_error_text(EFBIG) ? 0 : 2);
        }
        EXPECT_EQ(vl::fixture::wait_forked(child, "pack installing child"), 0) << "1: installed, 2: another error";
        for (auto& path : listing(out)) EXPECT_FALSE(path.ends_with(".part")) << path;
        if (c.kind == Kind::engine) {
            EXPECT_FALSE(fs::exists(out / vl::llm_runtime_library));
        } else {
            // Asks the same check that decides whether the pack is usable, and does not look for
            // single files.
            EXPECT_FALSE(vl::check_voice_pack_dir(out, *basic));
        }

        // With room, the same archive installs and counts as installed.
        ASSERT_TRUE(c.kind == Kind::engine ? vl::install_engine_pack(archive, out, c.markers)
                                           : vl::install_voice_pack(archive, out, c.markers));
        // The second install ran in the parent, without the limit and into the same folder, so it
        // also had to cope with whatever the failed attempt left there.
        if (c.kind == Kind::engine) {
            EXPECT_EQ(slurp(out / vl::llm_runtime_library), "lib");
        } else {
            EXPECT_TRUE(vl::check_voice_pack_dir(out, *basic));
        }
    }
}

TEST(Packs, TheLanguageModelRuntimeLoadsFromAnInstalledEnginePack) {
    fs::path lib = fs::path(VELLORAN_DEPS_DIR) / "llama" / "lib";
    json entries = json::array({entry("llama-b9859/")});
    // is_regular_file() follows links, so a library name that is a link to a file is included too.
    // The entries give a path under "file" and not their content under "data".
    for (auto& e : fs::directory_iterator(lib))
        if (e.is_regular_file()) entries.push_back({{"name", "llama-b9859/" + e.path().filename().string()}, {"file", e.path().string()}});
    ScratchDir dir("runtime");
    auto archive = make_zip(dir.path(), {{"entries", entries}});
    fs::path bin = dir.path() / "llm" / "bin";
    ASSERT_TRUE(vl::install_engine_pack(archive, bin));
    // The folder from the archive must not be recreated, as the libraries are expected directly in
    // bin.
    EXPECT_FALSE(fs::exists(bin / "llama-b9859"));
    // Opening the library for real goes further than comparing files: a damaged copy, or a needed
    // library that the loader cannot find, fails here.
    auto llama = vl::DynamicLibrary::open(bin / "libllama.v0.9.0.so");
    ASSERT_TRUE(llama) << llama.error();
    EXPECT_TRUE(llama->symbol("llama_model_load_from_file"));
}

TEST(Packs, AProgramOfAVoicePackRunsAfterInstallation) {
    ScratchDir dir("program");
    // The script finds its data through "../data" next to its own folder. It works only if the
    // installer keeps the folder layout and the execute bit of the 0100755 entry.
    auto archive = make_zip(dir.path(), {{"entries",
                                          {entry("espeak-ng/"), entry("espeak-ng/data/voice.txt", "hello from the pack"),
                                           entry("espeak-ng/bin/say",
                                                 "#!/bin/sh\ncat \"$(dirname \"$0\")/../data/voice.txt\"\n", 0100755)}}});
    fs::path pack = dir.path() / "tts" / "basic";
    ASSERT_TRUE(vl::install_voice_pack(archive, pack));
    vl::SpawnOptions options;
    options.stdout_mode = vl::StdioMode::pipe;
    auto child = vl::fixture::CheckedChild::spawn(pack / "espeak-ng" / "bin" / "say", {}, options);
    ASSERT_TRUE(child) << child.error();
    // Reads until the program closes its output, and only then waits for it, so the program cannot
    // block on a full pipe.
    auto out = vl::read_to_end(child->stdout_fd().get());
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "hello from the pack");
    EXPECT_EQ(child->wait(), 0);
}
