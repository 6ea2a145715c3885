/*
 * Holds the pack manifest as text and reads such text into records. read_manifest walks the
 * top-level object and passes the file list to read_artifact_list, which calls read_artifact for
 * each entry. The three share one reader, whose position moves forward as values are taken, so
 * each must consume exactly its own value. The built-in manifest goes through the same reader as
 * any other text.
 */
#include "vibevoice/manifest.h"

#include "common/panic.h"

namespace vl {
namespace {

// The digests are placeholders until the pack is published: they match no real file, so a
// download of this pack fails its checksum instead of being installed unchecked.
constexpr std::string_view builtin_manifest =
    "{\r\n"
    "  \"schema\": 1,\r\n"
    "  \"model_id\": \"vibevoice\",\r\n"
    "  \"decoder\": \"decoder-q4_k_m.gguf\",\r\n"
    "  \"reference_revision\": \"4262d23d8a539a6530cf64fbd0b1751ef9a30853\",\r\n"
    "  \"source_revision\": \"1541f590c7099820f10ea012f48d2399282df69f\",\r\n"
    "  \"parity_verified\": true,\r\n"
    "  \"files\": [\r\n"
    "    {\r\n"
    "      \"name\": \"decoder-q4_k_m.gguf\",\r\n"
    "      \"bytes\": 986049088,\r\n"
    "      \"sha256\": \"0000000000000000000000000000000000000000000000000000000000000000\"\r\n"
    "    },\r\n"
    "    {\r\n"
    "      \"name\": \"acoustic.onnx\",\r\n"
    "      \"bytes\": 414839,\r\n"
    "      \"sha256\": \"0000000000000000000000000000000000000000000000000000000000000000\"\r\n"
    "    },\r\n"
    "    {\r\n"
    "      \"name\": \"acoustic.onnx.data\",\r\n"
    "      \"bytes\": 692316480,\r\n"
    "      \"sha256\": \"0000000000000000000000000000000000000000000000000000000000000000\"\r\n"
    "    },\r\n"
    "    {\r\n"
    "      \"name\": \"semantic.onnx\",\r\n"
    "      \"bytes\": 414843,\r\n"
    "      \"sha256\": \"0000000000000000000000000000000000000000000000000000000000000000\"\r\n"
    "    },\r\n"
    "    {\r\n"
    "      \"name\": \"semantic.onnx.data\",\r\n"
    "      \"bytes\": 694348224,\r\n"
    "      \"sha256\": \"0000000000000000000000000000000000000000000000000000000000000000\"\r\n"
    "    },\r\n"
    "    {\r\n"
    "      \"name\": \"calibration.f32\",\r\n"
    "      \"bytes\": 960000,\r\n"
    "      \"sha256\": \"0000000000000000000000000000000000000000000000000000000000000000\"\r\n"
    "    },\r\n"
    "    {\r\n"
    "      \"name\": \"NOTICE.txt\",\r\n"
    "      \"bytes\": 1259,\r\n"
    "      \"sha256\": \"0000000000000000000000000000000000000000000000000000000000000000\"\r\n"
    "    },\r\n"
    "    {\r\n"
    "      \"name\": \"tokenizer.json\",\r\n"
    "      \"bytes\": 11422657,\r\n"
    "      \"sha256\": \"0000000000000000000000000000000000000000000000000000000000000000\"\r\n"
    "    },\r\n"
    "    {\r\n"
    "      \"name\": \"tokenizer_config.json\",\r\n"
    "      \"bytes\": 9330,\r\n"
    "      \"sha256\": \"0000000000000000000000000000000000000000000000000000000000000000\"\r\n"
    "    },\r\n"
    "    {\r\n"
    "      \"name\": \"added_tokens.json\",\r\n"
    "      \"bytes\": 714,\r\n"
    "      \"sha256\": \"0000000000000000000000000000000000000000000000000000000000000000\"\r\n"
    "    },\r\n"
    "    {\r\n"
    "      \"name\": \"preprocessor_config.json\",\r\n"
    "      \"bytes\": 191,\r\n"
    "      \"sha256\": \"0000000000000000000000000000000000000000000000000000000000000000\"\r\n"
    "    },\r\n"
    "    {\r\n"
    "      \"name\": \"special_tokens_map.json\",\r\n"
    "      \"bytes\": 769,\r\n"
    "      \"sha256\": \"0000000000000000000000000000000000000000000000000000000000000000\"\r\n"
    "    },\r\n"
    "    {\r\n"
    "      \"name\": \"merges.txt\",\r\n"
    "      \"bytes\": 1671853,\r\n"
    "      \"sha256\": \"0000000000000000000000000000000000000000000000000000000000000000\"\r\n"
    "    },\r\n"
    "    {\r\n"
    "      \"name\": \"vocab.json\",\r\n"
    "      \"bytes\": 2776833,\r\n"
    "      \"sha256\": \"0000000000000000000000000000000000000000000000000000000000000000\"\r\n"
    "    }\r\n"
    "  ]\r\n"
    "}\r\n";

}  // namespace

Artifact read_artifact(json::RecordReader& reader) {
    Artifact artifact;
    // `field` is the key's position in this list, not in the document, so the keys may come in any
    // order. A key added to the list needs its own case, or `default` would read it as the digest.
    reader.object("struct Artifact", {"name", "bytes", "sha256"}, [&](size_t field) {
        switch (field) {
            case 0: artifact.name = reader.string(); break;
            case 1: artifact.bytes = reader.u64(); break;
            default: artifact.sha256 = reader.string(); break;
        }
    });
    return artifact;
}

// Entries keep the document's order, which is also the order in which verify_artifact checks them.
// An empty array gives an empty list.
std::vector<Artifact> read_artifact_list(json::RecordReader& reader) {
    std::vector<Artifact> files;
    reader.array([&] { files.push_back(read_artifact(reader)); });
    return files;
}

// Only the structure and the value types are judged here. Whether `decoder` names an entry of
// `files`, or which schema number is acceptable, is not examined.
Result<Manifest> read_manifest(std::string_view text) {
    Manifest manifest;
    auto read = json::read_records(text, [&](json::RecordReader& reader) {
        reader.object("struct Manifest",
                      {"schema", "model_id", "decoder", "files", "reference_revision", "source_revision",
                       "parity_verified"},
                      [&](size_t field) {
                          // The numbers follow the key list above: "files" is 3 although it comes
                          // last in the built-in text. List and cases have to be changed together,
                          // since two swapped string keys would still compile and read without an
                          // error.
                          switch (field) {
                              case 0: manifest.schema = reader.u32(); break;
                              case 1: manifest.model_id = reader.string(); break;
                              case 2: manifest.decoder = reader.string(); break;
                              case 3: manifest.files = read_artifact_list(reader); break;
                              case 4: manifest.reference_revision = reader.string(); break;
                              case 5: manifest.source_revision = reader.string(); break;
                              default: manifest.parity_verified = reader.boolean(); break;
                          }
                      });
    });
    // The lambda fills `manifest` as it goes, so after a failure it may be half filled; it is
    // dropped and only the error is returned.
    if (!read) return fail(read.error());
    return manifest;
}

// The view points at a string literal, so it stays valid for the whole run and callers need not
// copy it.
std::string_view builtin_vibevoice_manifest_text() { return builtin_manifest; }

// The text is parsed anew on each call and the caller owns the result, so a caller that needs it
// often should keep it.
Manifest builtin_vibevoice_manifest() {
    auto manifest = read_manifest(builtin_manifest);
    // The text is a constant of the program, so a failure here can only come from an edit to it or
    // to the reader, not from user input. That is why it panics instead of returning an error.
    if (!manifest) panic("checked-in VibeVoice manifest: " + manifest.error());
    // Without the move, returning the dereferenced result would copy the file list and its
    // strings.
    return std::move(*manifest);
}

}  // namespace vl
