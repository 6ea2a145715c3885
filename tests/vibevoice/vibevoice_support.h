// The generated VibeVoice pack, packs made from it for one test, and sessions on its decoders.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/library/scratch_dir.h"
#include "tests/llm_runtime/runtime_support.h"
#include "vibevoice/manifest.h"
#include "vibevoice/vibevoice.h"

namespace vl::test {

// Builds test inputs at two levels. For whole packs, fixture_manifest gives a manifest a test can
// alter, and make_pack writes it into a folder beside links such as those from pack_links. For the
// decoder alone, make_session opens the model files directly, with decoder_file turning a variant
// name into a path. queue then puts samples into such a session, and Reports supplies the callback
// that records the segments coming out.
inline const fs::path vv_fixtures = VIBEVOICE_FIXTURES;
inline const fs::path vv_pack = vv_fixtures / "pack";

// The generated pack's manifest, as read.
inline Manifest fixture_manifest() {
    std::ifstream in(vv_pack / "vibevoice-manifest.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto m = read_manifest(text);
    if (!m) ADD_FAILURE() << m.error();
    // ADD_FAILURE doesn't stop the test, so after a failed read the caller goes on with an empty
    // manifest.
    return m ? *m : Manifest{};
}

// ordered_json keeps the keys in the order written here. A field added to Manifest must be added
// here too, or packs from make_pack will lack it.
inline std::string manifest_text(const Manifest& m) {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    // Size and hash come from the manifest, not from the files, so a test can state values that
    // don't match.
    for (const Artifact& a : m.files) files.push_back({{"name", a.name}, {"bytes", a.bytes}, {"sha256", a.sha256}});
    nlohmann::ordered_json j = {{"schema", m.schema},
                                {"model_id", m.model_id},
                                {"decoder", m.decoder},
                                {"reference_revision", m.reference_revision},
                                {"source_revision", m.source_revision},
                                {"parity_verified", m.parity_verified},
                                {"files", files}};
    return j.dump(2);
}

// A pack folder of links to the generated files (the link's name first, then its target),
// with `m` as its manifest. Returns the manifest's path.
inline fs::path make_pack(const fs::path& dir, const Manifest& m,
                          const std::vector<std::pair<std::string, fs::path>>& links) {
    // The folder must already exist, and a repeated name throws. Writing through a link would
    // change the generated file that other tests share.
    for (const auto& [name, target] : links) fs::create_symlink(target, dir / name);
    // The temporary stream closes at the end of this statement, so the manifest is written out
    // before its path is returned.
    std::ofstream(dir / "vibevoice-manifest.json") << manifest_text(m);
    return dir / "vibevoice-manifest.json";
}

inline std::vector<std::pair<std::string, fs::path>> pack_links() {
    std::vector<std::pair<std::string, fs::path>> links;
    for (const char* name : {"decoder-q4_k_m.gguf", "acoustic.onnx", "acoustic.onnx.data", "semantic.onnx",
                             "semantic.onnx.data", "calibration.f32"})
        links.emplace_back(name, vv_pack / name);
    return links;
}

// A session on `decoder` (a GGUF file) and the pack's front ends, assembled without the pack's
// checks, with its prompt prefilled. `acoustic_dir`/`acoustic_file` may name a broken front end.
inline std::optional<VibeVoiceSession> make_session(std::shared_ptr<const LlmBackend> backend, const fs::path& decoder,
                                                    const fs::path& acoustic_dir = vv_pack,
                                                    const std::string& acoustic_file = "acoustic.onnx") {
    auto acoustic = open_onnx_session(acoustic_dir, acoustic_file);
    auto semantic = open_onnx_session(vv_pack, "semantic.onnx");
    auto model = load_llm_model(std::move(backend), decoder, 0);
    if (!acoustic || !semantic || !model) {
        // Only a result that failed may be asked for its error, so the first failure in this order
        // is the one reported.
        ADD_FAILURE() << (!acoustic ? acoustic.error() : !semantic ? semantic.error() : model.error());
        return std::nullopt;
    }
    auto text_decoder = new_incremental_decoder(std::move(*model));
    if (!text_decoder) {
        ADD_FAILURE() << text_decoder.error();
        return std::nullopt;
    }
    std::optional<VibeVoiceSession> s(std::in_place, std::move(*acoustic), std::move(*semantic),
                                      std::move(*text_decoder), false);
    // A failure here is recorded but the session is still returned, unlike the load failures
    // above, which give nullopt.
    if (auto r = set_custom_words(*s, ""); !r) ADD_FAILURE() << r.error();
    return s;
}

// "default" names the pack's own decoder; any other name, say "x", becomes decoders/x.gguf under
// the fixtures.
inline fs::path decoder_file(const std::string& variant) {
    return variant == "default" ? vv_pack / "decoder-q4_k_m.gguf" : vv_fixtures / "decoders" / (variant + ".gguf");
}

// Every segment a step reports, kept.
struct Reports {
    std::vector<TranscriptSegment> segments;
    std::function<bool(const TranscriptSegment&)> answer = [](const TranscriptSegment&) { return true; };
    SegmentCallback callback() {
        // Captures this, so the Reports must outlive the callback and stay where it is. The
        // segment is stored before answer runs, so one answered with false is kept too, and answer
        // can be replaced after the callback is handed out.
        return [this](const TranscriptSegment& s) {
            segments.push_back(s);
            return answer(s);
        };
    }
    std::vector<TranscriptSegment> finals() const {
        std::vector<TranscriptSegment> out;
        for (const auto& s : segments)
            if (!s.partial) out.push_back(s);
        return out;
    }
};

// Appends behind samples already waiting and runs no step itself; the default value queues
// silence.
inline void queue(VibeVoiceSession& s, size_t n, float value = 0.0f) {
    s.pending_samples.insert(s.pending_samples.end(), n, value);
}

}  // namespace vl::test
