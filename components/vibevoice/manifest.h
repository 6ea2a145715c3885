// The VibeVoice pack manifest: the record, its reader, and the manifest this build expects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.h"
#include "common/result.h"
#include "vibevoice/artifact.h"

namespace vl {

struct Manifest {
    uint32_t schema = 0;
    std::string model_id;
    std::string decoder;  // the `name` of the decoder model among `files`
    std::vector<Artifact> files;
    std::string reference_revision;
    std::string source_revision;
    bool parity_verified = false;
};

// Reads a manifest: every key required, any order, unknown keys skipped, keys given twice
// refused, only white space after the object. The reader's text, with line and column, on failure.
Result<Manifest> read_manifest(std::string_view text);

// Reads one Artifact object ({"name", "bytes", "sha256"}) at the reader's position.
Artifact read_artifact(json::RecordReader& reader);
// Reads a JSON array of Artifact objects at the reader's position.
std::vector<Artifact> read_artifact_list(json::RecordReader& reader);

// The manifest text built into the program (2481 bytes, CRLF line ends), written as
// "vibevoice-manifest.json" when a pack is installed.
std::string_view builtin_vibevoice_manifest_text();
// That text, read. It is part of the build and always reads.
Manifest builtin_vibevoice_manifest();

}  // namespace vl
