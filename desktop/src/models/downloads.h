// Model downloads from the model download server: one file continued from its ".part" file, a
// set of files fetched into one folder, and the checks of a model folder. Every downloaded file
// must reach its expected size and SHA-256 before it takes its final name. Addresses are https,
// or plain http to a loopback host for a download that began on one; redirects are followed up
// to five hops, each checked alike, and the Range is kept.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/event_target.h"
#include "vibevoice/artifact.h"

namespace vl {

// Limits that end a dead transfer as "... interrupted: ...". Tests shorten them.
struct TransferLimits {
    long connect_timeout_ms = 30000;
    long low_speed_bytes = 1024;  // a transfer below this many bytes per second...
    long low_speed_seconds = 60;  // ...for this many seconds is ended
    // When set, the certificates trusted for https in place of the system's bundle (tests use
    // their own server's certificate).
    std::string ca_file;
};

// One file of a set: its name in the folder (also the last part of its address) and its exact size.
struct DownloadItem {
    std::string name;
    uint64_t bytes = 0;
};

// "download cancelled".
std::string download_cancelled_error();

// The artifacts' names and sizes, in the same order.
std::vector<DownloadItem> download_items(std::span<const Artifact> artifacts);

// Whether the file `name` in `folder` has `bytes` bytes and, with a digest list, the digest of
// the first artifact of that name (false when there is none). Never fails.
bool artifact_complete(const std::filesystem::path& folder, std::string_view name, uint64_t bytes,
                       std::optional<std::span<const Artifact>> digests);

// Fetches "{base_url}/{file name of target}" into `target`, continuing "{target}.part" with a
// range request. `expected` gives the size and SHA-256 the file must have; without a digest the
// call is refused with "missing artifact hash" before any request. Sends "model:progress"
// {id, received, total} at most every 200 ms and once at the end. Returns `target`.
Result<std::filesystem::path> download_single_file(EventTarget& app, std::string_view id,
                                                   const std::filesystem::path& target, std::string_view base_url,
                                                   const std::optional<Artifact>& expected,
                                                   const std::atomic<bool>& cancel, const TransferLimits& limits = {});

// Fetches each item from "{base_url}/{name}" into `folder`, skipping items already complete,
// each through "{name}.part" and checked for its size and, with `digests`, its SHA-256 before it
// takes its name. Progress counts the whole set; one final event with received = total.
// Item names that are not plain relative paths are refused before any request. Returns `folder`.
Result<std::filesystem::path> download_artifacts(EventTarget& app, std::filesystem::path folder, std::string_view id,
                                                 std::string_view base_url, std::span<const DownloadItem> items,
                                                 const std::atomic<bool>& cancel,
                                                 std::optional<std::span<const Artifact>> digests,
                                                 const TransferLimits& limits = {});

// Whether every file of `files` is present beside `model_path` with its size and, with
// `verify`, its SHA-256; the first failure's text for the user otherwise. Reads only.
Result<> check_artifacts(std::span<const Artifact> files, const std::filesystem::path& model_path, bool verify);

}  // namespace vl
