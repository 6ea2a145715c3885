// Loading a pack: the manifest's refusals in order, verification, the decoder's checks, and a
// pack that loads.
#include <algorithm>
#include <cctype>

#include "vibevoice/artifact.h"
#include "vibevoice_support.h"

namespace vl::test {
namespace {

// The name must be listed, since the search result is dereferenced unchecked. Adding or removing
// files can leave the returned reference dangling.
Artifact& entry(Manifest& m, const std::string& name) {
    return *std::ranges::find_if(m.files, [&](const Artifact& a) { return a.name == name; });
}

// A name that is not listed leaves the manifest unchanged.
void drop(Manifest& m, const std::string& name) {
    std::erase_if(m.files, [&](const Artifact& a) { return a.name == name; });
}

// A manifest naming `file` as its decoder, with the file's real size and digest.
Manifest with_decoder(const fs::path& file) {
    Manifest m = fixture_manifest();
    drop(m, "decoder-q4_k_m.gguf");
    m.decoder = file.filename().string();
    // With the true digest and size the file passes verification, so a test can reach the
    // decoder's own checks behind it. m.decoder is set first because the new entry takes its name
    // from there.
    m.files.insert(m.files.begin(), {m.decoder, *sha256_file(file), fs::file_size(file)});
    return m;
}

// Some cases break two rules at once, and the one error that comes back shows which check runs
// first.
TEST(VibeVoicePack, RefusalsInTheirOrder) {
    struct Case {
        std::string what;
        // Applied to a fresh fixture manifest in each round, so changes do not add up.
        std::function<void(Manifest&)> change;
        std::string error;
        // Files linked into the pack beside the usual ones. A case that renames the decoder needs
        // its file on disk, or it would be refused for a missing file instead of the fault under
        // test.
        std::vector<std::pair<std::string, fs::path>> extra_links = {};
    };
    const std::string tokenizer_check = "VibeVoice tokenizer mismatch: <|text_chunk_end|>";
    const fs::path chunk_end_normal = decoder_file("chunk-end-normal");
    const fs::path short_context = decoder_file("short-context");
    const fs::path forced = models_dir / "llama-forced.gguf";
    // Among the double faults, two front-end files are dropped with the semantic one first, and
    // still the acoustic one is named, so the order of removal does not matter. The entry "../x"
    // also has an empty digest and zero bytes, but its path is what gets reported. The lambdas
    // that capture by reference use the paths above, which outlive the loop that calls them.
    const std::vector<Case> cases = {
        {"schema 2", [](Manifest& m) { m.schema = 2; }, "unsupported VibeVoice pack"},
        {"model id in another case", [](Manifest& m) { m.model_id = "VibeVoice"; }, "unsupported VibeVoice pack"},
        {"decoder not listed, though on disk", [](Manifest& m) { m.decoder = "calibration.f32x"; },
         "decoder missing from manifest", {{"calibration.f32x", vv_pack / "calibration.f32"}}},
        {"first missing front end named",
         [](Manifest& m) { drop(m, "semantic.onnx.data"), drop(m, "acoustic.onnx.data"); },
         "missing frontend artifact acoustic.onnx.data"},
        {"63-digit digest", [](Manifest& m) { entry(m, "calibration.f32").sha256.pop_back(); },
         "invalid artifact entry"},
        {"a letter beyond f", [](Manifest& m) { entry(m, "calibration.f32").sha256[5] = 'g'; },
         "invalid artifact entry"},
        {"0 bytes", [](Manifest& m) { entry(m, "calibration.f32").bytes = 0; }, "invalid artifact entry"},
        {"a repeated name", [](Manifest& m) { m.files.push_back(m.files[1]); }, "invalid artifact entry"},
        {"a bad path before a bad entry",
         [](Manifest& m) { m.files.push_back({"../x", "", 0}); },
         "invalid artifact path"},
        {"parity before any file is hashed",
         [](Manifest& m) {
             // The zeroed digest alone would give the checksum error, as the next case shows.
             // Getting the conversion error instead proves that the flag is looked at before the
             // hashes.
             m.parity_verified = false;
             entry(m, "calibration.f32").sha256 = std::string(64, '0');
         },
         "VibeVoice conversion has not passed its reference check"},
        {"verification", [](Manifest& m) { entry(m, "calibration.f32").sha256 = std::string(64, '0'); },
         "checksum failed for calibration.f32"},
        {"wrong dimensions", [&](Manifest& m) { m = with_decoder(forced); }, "wrong VibeVoice decoder dimensions",
         {{"llama-forced.gguf", forced}}},
        {"trained for fewer positions than the session's context", [&](Manifest& m) { m = with_decoder(short_context); },
         "wrong VibeVoice decoder dimensions", {{"short-context.gguf", short_context}}},
        {"tokenizer", [&](Manifest& m) { m = with_decoder(chunk_end_normal); }, tokenizer_check,
         {{"chunk-end-normal.gguf", chunk_end_normal}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case keeps one case's extra links out of the next pack.
        ScratchDir dir("vv-pack");
        Manifest m = fixture_manifest();
        c.change(m);
        auto links = pack_links();
        links.insert(links.end(), c.extra_links.begin(), c.extra_links.end());
        auto loaded = load_vibevoice_pack(make_pack(dir.path(), m, links), runtime_dir, false);
        // error() may be read only when loading failed, so a pack that loads is turned into a word
        // that matches no expected error.
        EXPECT_EQ(loaded ? std::string("loaded") : loaded.error(), c.error);
    }
}

TEST(VibeVoicePack, FilesThatCannotBeRead) {
    ScratchDir dir("vv-read");
    EXPECT_EQ(load_vibevoice_pack(dir.path() / "vibevoice-manifest.json", runtime_dir, false).error(),
              os_error_text(ENOENT));
    // The directory itself is given as the manifest, which fails with the system's own error text.
    EXPECT_EQ(load_vibevoice_pack(dir.path(), runtime_dir, false).error(), os_error_text(EISDIR));
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // next line loads it. The text is 13 characters long, and the missing field is noticed at its
    // closing brace, hence column 13.
    std::ofstream(dir.path() / "bad.json") << "{\"schema\": 1}";
    EXPECT_EQ(load_vibevoice_pack(dir.path() / "bad.json", runtime_dir, false).error(),
              "missing field `model_id` at line 1 column 13");
    EXPECT_EQ(open_onnx_session(dir.path(), "acoustic.onnx").error(),
              "File at `" + (dir.path() / "acoustic.onnx").string() + "` does not exist");
}

// A manifest may give its digests in upper case; they are checked case-blind.
TEST(VibeVoicePack, UpperCaseDigestsLoadAndNoGraphicsDeviceMeansNoOffload) {
    ScratchDir dir("vv-upper");
    Manifest m = fixture_manifest();
    // Digits pass through toupper unchanged. The cast to unsigned char is needed because toupper
    // is undefined for negative values other than EOF.
    for (Artifact& a : m.files)
        std::ranges::transform(a.sha256, a.sha256.begin(), [](char c) { return char(std::toupper((unsigned char)c)); });
    // The last argument asks for the GPU here, unlike in the other tests, and the pack must still
    // load without one.
    auto loaded = load_vibevoice_pack(make_pack(dir.path(), m, pack_links()), runtime_dir, true);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_FALSE(loaded->uses_gpu);
    EXPECT_FALSE(loaded->finished);
    EXPECT_TRUE(loaded->custom_words.empty());
    // The same starting value that a reset restores, so a loaded session and a reset one draw the
    // same noise.
    EXPECT_EQ(loaded->noise_state, 7u);
    EXPECT_EQ(loaded->text_decoder.n_embd(), 1536);
    EXPECT_EQ(loaded->text_decoder.n_vocab(), 151936);
    // Loading already decodes the prompt for empty custom words, so the next position equals that
    // prompt's token count.
    auto prompt = tokenize_prompt(loaded->text_decoder.model(), vibevoice_prompt(""), false);
    ASSERT_TRUE(prompt);
    EXPECT_EQ(loaded->text_decoder.next_pos(), prompt->size());
}

TEST(VibeVoicePack, CalibrationBytes) {
    // Little-endian: 00 00 80 3f reads as 0x3f800000, which is 1.0, and 00 00 00 c0 as 0xc0000000,
    // which is -2.0. The last two bytes are too few for a float and are dropped.
    const uint8_t bytes[] = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xc0, 0x01, 0x02};
    EXPECT_EQ(f32_from_le_bytes(bytes), (std::vector<float>{1.0f, -2.0f}));
    EXPECT_TRUE(f32_from_le_bytes({}).empty());
    std::ifstream in(vv_pack / "calibration.f32", std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 240000 samples are ten seconds at 24000 per second, exactly the least that calibrate
    // accepts.
    EXPECT_EQ(f32_from_le_bytes(file).size(), 240000u);
}

}  // namespace
}  // namespace vl::test
