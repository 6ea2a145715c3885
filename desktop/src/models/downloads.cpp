#include "models/downloads.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "common/process.h"
#include "common/text.h"
#include "core/events.h"
#include "telemetry/service_http.h"

namespace vl {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int max_redirects = 5;
constexpr auto progress_interval = std::chrono::milliseconds(200);
// What is read of an answer that is not the file (a redirect's or a refused range's page)
// before the connection is dropped.
constexpr uint64_t max_side_body = 64 * 1024;

std::optional<uint64_t> file_size_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

const Artifact* find_artifact(std::span<const Artifact> list, std::string_view name) {
    for (const Artifact& a : list)
        if (a.name == name) return &a;
    return nullptr;
}

// "model:progress" for one call: a single file counts its own bytes and takes its total from
// the response head; a set counts the files finished before the current one.
struct Progress {
    EventTarget& app;
    std::string id;
    uint64_t done = 0;
    uint64_t total = 0;
    bool total_from_head = false;
    Clock::time_point timer{};

    void send(uint64_t received) { (void)emit_model_progress(app, "model:progress", {id, received, total}); }

    void start(uint64_t file_received, std::optional<uint64_t> announced) {
        if (total_from_head) total = file_received + announced.value_or(0);
        timer = Clock::now();
    }

    void tick(uint64_t file_received) {
        auto now = Clock::now();
        if (now - timer < progress_interval) return;
        send(done + file_received);
        timer = now;
    }
};

// Why one exchange did not deliver the file.
struct Failure {
    enum Kind { no_response, bad_status, interrupted, cancelled, too_big, os } kind;
    std::string detail;
};

// How one exchange ended.
struct Exchange {
    enum Outcome { body, redirect, range_refused, failed } outcome = failed;
    Failure failure{};
    std::string location;       // redirect
    uint64_t file_received = 0;  // body: the partial file's length
};

// The state that libcurl's callbacks share during one request.
struct Request {
    CURL* curl = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    const fs::path* part = nullptr;
    uint64_t offset = 0;  // the Range asked for; 0 without one
    uint64_t limit = 0;   // the expected size of the file
    bool follow = false;        // a redirect may be followed
    bool may_restart = false;   // a refused range may start the file over
    Progress* progress = nullptr;

    std::optional<uint64_t> range_start;  // Content-Range of the latest response head
    std::optional<std::string> location;  // Location of the latest response head
    enum class Mode { undecided, write, discard, abort } mode = Mode::undecided;
    Exchange::Outcome outcome = Exchange::failed;
    std::optional<Failure> failure;
    UniqueFd fd;
    uint64_t file_received = 0;
    uint64_t discarded = 0;

    bool stop(Failure f) {
        if (!failure) failure = std::move(f);
        mode = Mode::abort;
        return false;
    }

    // Takes the response once its head is in: only 200, or 206 for the very range asked for,
    // writes the partial file; a redirect or a refused range is read past; anything else fails.
    bool decide() {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status == 200 || (status == 206 && range_start == offset)) {
            bool append = status == 206 && offset > 0;
            int flags = O_WRONLY | O_CLOEXEC | (append ? O_APPEND : O_CREAT | O_TRUNC);
            fd.reset(::open(part->c_str(), flags, 0644));
            if (!fd) return stop({Failure::os, os_error_text(errno)});
            file_received = append ? offset : 0;
            curl_off_t announced = -1;
            curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
            progress->start(file_received, announced >= 0 ? std::optional<uint64_t>(announced) : std::nullopt);
            mode = Mode::write;
            outcome = Exchange::body;
            return true;
        }
        // libcurl names the redirect's target only once the whole answer has been read, so the
        // Location header is taken from the head itself.
        if (follow && status >= 300 && status < 400 && location && !location->empty()) {
            mode = Mode::discard;
            outcome = Exchange::redirect;
            return true;
        }
        if (may_restart && status == 416 && offset > 0) {
            mode = Mode::discard;
            outcome = Exchange::range_refused;
            return true;
        }
        return stop({Failure::bad_status, http_status_text(status)});
    }

    // The body of an answer that is not the file: read while small, so the connection can serve
    // the next request, else dropped.
    bool discard(size_t size) {
        discarded += size;
        return discarded <= max_side_body;
    }

    bool write(const char* data, size_t size) {
        if (cancel->load()) return stop({Failure::cancelled, {}});
        if (file_received + size > limit) return stop({Failure::too_big, {}});
        if (auto w = write_all(fd.get(), std::string_view(data, size)); !w) return stop({Failure::os, w.error()});
        file_received += size;
        progress->tick(file_received);
        return true;
    }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<Request*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        r->range_start.reset();  // a new response head (after an interim one)
        r->location.reset();
    } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
        std::string_view value = line.substr(9);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ')) value.remove_suffix(1);
        r->location = std::string(value);
    } else if (line.size() > 14 && strncasecmp(line.data(), "content-range:", 14) == 0) {
        std::string_view value = line.substr(14);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (value.starts_with("bytes ")) {
            value.remove_prefix(6);
            uint64_t start = 0;
            size_t digits = 0;
            while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9' && digits < 19)
                start = start * 10 + static_cast<uint64_t>(value[digits++] - '0');
            if (digits > 0 && digits < value.size() && value[digits] == '-') r->range_start = start;
        }
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<Request*>(user);
    size_t n = size * count;
    if (r->mode == Request::Mode::undecided && !r->decide()) return 0;
    if (r->mode == Request::Mode::discard) return r->discard(n) ? n : 0;
    if (r->mode != Request::Mode::write || !r->write(data, n)) return 0;
    return n;
}

// Runs while the request waits for its head and while the server stalls, so a cancel is seen.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* r = static_cast<Request*>(user);
    if (r->cancel->load()) {
        r->stop({Failure::cancelled, {}});
        return 1;
    }
    return 0;
}

// A Location value, which may be relative, as an address of its own.
Result<std::string> resolve_location(const std::string& base, const std::string& location) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u) return fail("out of memory");
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK)
        return fail(std::string("invalid address: ") + curl_url_strerror(rc));
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0); rc != CURLUE_OK)
        return fail(std::string("invalid address: ") + curl_url_strerror(rc));
    char* text = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text) return fail("invalid address");
    std::string out = text;
    curl_free(text);
    return out;
}

// The HTTP client of one call: connections are kept between the requests of a set.
class Client {
public:
    Client(const std::atomic<bool>& cancel, const TransferLimits& limits) : cancel_(cancel), limits_(limits) {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        multi_.reset(curl_multi_init());
    }

    // One GET of `url` into `part`, with "Range: bytes={offset}-" when offset is not 0. A
    // redirect, or a refused range, is an outcome only when allowed; else it fails by status.
    Exchange get(const std::string& url, const fs::path& part, uint64_t offset, uint64_t limit, bool follow,
                 bool may_restart, Progress& progress) {
        Exchange ex;
        if (!multi_) return {Exchange::failed, {Failure::no_response, "could not create the HTTP client"}};
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
        if (!curl) return {Exchange::failed, {Failure::no_response, "could not create the HTTP client"}};
        Request r;
        r.curl = curl.get();
        r.cancel = &cancel_;
        r.part = &part;
        r.offset = offset;
        r.limit = limit;
        r.follow = follow;
        r.may_restart = may_restart;
        r.progress = &progress;
        char error_buffer[CURL_ERROR_SIZE] = {0};
        std::string range = std::to_string(offset) + "-";
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // each hop is checked here
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limits_.connect_timeout_ms);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits_.low_speed_bytes);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits_.low_speed_seconds);
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &r);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        if (offset > 0) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
        if (!limits_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, limits_.ca_file.c_str());

        CURLcode result = perform(c, r);
        if (r.mode == Request::Mode::undecided && result == CURLE_OK) r.decide();  // an empty body
        if (r.failure) return {Exchange::failed, *r.failure};
        // A redirect or a refused range is taken from its head; how its body ended does not matter.
        bool side_answer = r.outcome == Exchange::redirect || r.outcome == Exchange::range_refused;
        if (result != CURLE_OK && !side_answer) {
            std::string detail = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(result));
            bool answered = r.mode != Request::Mode::undecided;
            bool dead = result == CURLE_OPERATION_TIMEDOUT;
            return {Exchange::failed, {answered || dead ? Failure::interrupted : Failure::no_response, detail}};
        }
        ex.outcome = r.outcome;
        ex.file_received = r.file_received;
        if (ex.outcome == Exchange::redirect) {
            auto target = resolve_location(url, *r.location);
            if (!target) return {Exchange::failed, {Failure::no_response, target.error()}};
            ex.location = std::move(*target);
        }
        return ex;
    }

private:
    CURLcode perform(CURL* c, Request& r) {
        curl_multi_add_handle(multi_.get(), c);
        int running = 1;
        while (running) {
            if (CURLMcode mc = curl_multi_perform(multi_.get(), &running); mc != CURLM_OK) {
                r.stop({Failure::no_response, curl_multi_strerror(mc)});
                break;
            }
            if (!running) break;
            if (cancel_.load()) {
                r.stop({Failure::cancelled, {}});
                break;
            }
            curl_multi_poll(multi_.get(), nullptr, 0, 100, nullptr);
        }
        CURLcode result = CURLE_OK;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) result = msg->data.result;
        curl_multi_remove_handle(multi_.get(), c);
        return result;
    }

    const std::atomic<bool>& cancel_;
    TransferLimits limits_;
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi_{nullptr, &curl_multi_cleanup};
};

// One file of a download and how its failures are worded: a single file's texts, or those of a
// file of a set, which carry its name.
struct FileJob {
    std::string url;
    std::string name;
    fs::path final_path;
    uint64_t bytes = 0;
    bool check_digest = false;
    const std::string* sha256 = nullptr;  // the expected digest; none: "missing artifact hash"
    bool single = false;
};

std::string failure_text(const FileJob& job, const Failure& f) {
    switch (f.kind) {
        case Failure::no_response:
        case Failure::bad_status:
            return job.single ? "download failed: " + f.detail : "downloading " + job.name + ": " + f.detail;
        case Failure::interrupted:
            return job.single ? "download interrupted: " + f.detail : job.name + " interrupted: " + f.detail;
        case Failure::cancelled: return download_cancelled_error();
        case Failure::too_big: return job.name + ": download exceeds expected size";
        case Failure::os: return f.detail;
    }
    return f.detail;
}

// Flushes a finished file to disk before it takes its final name, so that after a power loss
// no short or empty file stands under a name that counts as installed.
Result<> sync_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) return fail(os_error_text(errno));
    return {};
}

// Every address of a download, the first and each redirect's, is https; plain http is allowed
// to loopback only for a download that began there (a local test server), so a remote server
// cannot redirect it to a service on this machine.
Result<> check_hop(const std::string& url, bool began_on_loopback) {
    if (auto ok = check_service_url(url); !ok) return ok;
    if (!began_on_loopback && strncasecmp(url.c_str(), "https:", 6) != 0)
        return fail("refusing an address that is not https: " + url);
    return {};
}

// Fetches one file through its ".part" file and gives it its final name once its size and
// digest are right. A partial file at or past the expected size, or a range the server refuses,
// starts the file over from byte 0, once.
Result<> fetch_file(Client& client, const FileJob& job, Progress& progress) {
    fs::path part = job.final_path;
    part += ".part";
    std::error_code ec;
    uint64_t offset = file_size_of(part).value_or(0);
    if (offset > 0 && offset >= job.bytes) {
        fs::remove(part, ec);
        offset = 0;
    }
    std::string url = job.url;
    const bool began_on_loopback = is_loopback_url(job.url);
    int hops = 0;
    bool restarted = false;
    Exchange ex;
    for (;;) {
        if (auto ok = check_hop(url, began_on_loopback); !ok)
            return fail(failure_text(job, {Failure::no_response, ok.error()}));
        ex = client.get(url, part, offset, job.bytes, hops < max_redirects, !restarted, progress);
        if (ex.outcome == Exchange::redirect) {
            ++hops;
            url = ex.location;
            continue;
        }
        if (ex.outcome == Exchange::range_refused) {
            fs::remove(part, ec);
            offset = 0;
            restarted = true;
            url = job.url;
            hops = 0;
            continue;
        }
        break;
    }
    if (ex.outcome != Exchange::body) return fail(failure_text(job, ex.failure));

    if (ex.file_received != job.bytes)
        return fail(job.name + ": got " + std::to_string(ex.file_received) + " bytes, expected " +
                    std::to_string(job.bytes) + ". Try the download again; it resumes where it stopped");
    if (job.check_digest) {
        if (!job.sha256) return fail("missing artifact hash");
        auto digest = sha256_file(part);
        if (!digest) return fail(digest.error());
        if (*digest != *job.sha256) return fail(job.name + ": checksum failed; retry the download");
    }
    if (auto synced = sync_file(part); !synced) return fail(synced.error());
    if (::rename(part.c_str(), job.final_path.c_str()) != 0) return fail(os_error_text(errno));
    progress.done += job.bytes;
    return {};
}

std::string join_url(std::string_view base, std::string_view name) {
    return std::string(base) + "/" + std::string(name);
}

}  // namespace

std::string download_cancelled_error() { return "download cancelled"; }

std::vector<DownloadItem> download_items(std::span<const Artifact> artifacts) {
    std::vector<DownloadItem> items;
    items.reserve(artifacts.size());
    for (const Artifact& a : artifacts) items.push_back({a.name, a.bytes});
    return items;
}

bool artifact_complete(const fs::path& folder, std::string_view name, uint64_t bytes,
                       std::optional<std::span<const Artifact>> digests) {
    auto relative = artifact_relative_path(name);
    if (!relative) return false;
    fs::path path = folder / *relative;
    if (file_size_of(path) != bytes) return false;
    if (!digests) return true;
    const Artifact* a = find_artifact(*digests, name);
    if (!a) return false;
    auto digest = sha256_file(path);
    return digest && *digest == a->sha256;
}

Result<fs::path> download_single_file(EventTarget& app, std::string_view id, const fs::path& target,
                                      std::string_view base_url, const std::optional<Artifact>& expected,
                                      const std::atomic<bool>& cancel, const TransferLimits& limits) {
    if (!expected || expected->sha256.empty()) return fail("missing artifact hash");
    std::error_code ec;
    if (target.has_parent_path() && (fs::create_directories(target.parent_path(), ec), ec))
        return fail(os_error_text(ec.value()));
    std::string name = target.filename().string();
    if (name.empty() || !is_valid_utf8(name)) return fail("bad model path");

    FileJob job{join_url(base_url, name), name, target, expected->bytes, true, &expected->sha256, true};
    Progress progress{app, std::string(id)};
    progress.total_from_head = true;
    Client client(cancel, limits);
    if (auto ok = fetch_file(client, job, progress); !ok) return std::unexpected(ok.error());
    progress.send(progress.done);
    return target;
}

Result<fs::path> download_artifacts(EventTarget& app, fs::path folder, std::string_view id, std::string_view base_url,
                                    std::span<const DownloadItem> items, const std::atomic<bool>& cancel,
                                    std::optional<std::span<const Artifact>> digests, const TransferLimits& limits) {
    std::vector<fs::path> relative;
    for (const DownloadItem& item : items) {
        auto path = artifact_relative_path(item.name);
        if (!path) return fail("invalid artifact path");
        relative.push_back(std::move(*path));
    }
    std::error_code ec;
    if (fs::create_directories(folder, ec); ec) return fail(os_error_text(ec.value()));

    Progress progress{app, std::string(id)};
    for (const DownloadItem& item : items) {
        progress.total += item.bytes;
        if (artifact_complete(folder, item.name, item.bytes, digests)) progress.done += item.bytes;
    }
    Client client(cancel, limits);
    for (size_t i = 0; i < items.size(); ++i) {
        const DownloadItem& item = items[i];
        if (artifact_complete(folder, item.name, item.bytes, digests)) continue;
        if (cancel.load()) return fail(download_cancelled_error());
        FileJob job{join_url(base_url, item.name), item.name, folder / relative[i], item.bytes};
        if (job.final_path.has_parent_path() && (fs::create_directories(job.final_path.parent_path(), ec), ec))
            return fail(os_error_text(ec.value()));
        // Without a digest for this name the file is fetched, then refused before it is named.
        if (digests) {
            job.check_digest = true;
            if (const Artifact* a = find_artifact(*digests, item.name)) job.sha256 = &a->sha256;
        }
        auto ok = fetch_file(client, job, progress);
        if (!ok) return std::unexpected(ok.error());
    }
    progress.send(progress.total);
    return folder;
}

Result<> check_artifacts(std::span<const Artifact> files, const fs::path& model_path, bool verify) {
    if (files.empty()) return fail("This model is not available to download yet.");
    if (!model_path.has_parent_path()) return fail("Invalid model folder.");
    fs::path folder = model_path.parent_path();
    for (const Artifact& file : files) {
        auto relative = artifact_relative_path(file.name);
        if (!relative) return fail("invalid artifact path");
        fs::path path = folder / *relative;
        if (file_size_of(path).value_or(0) != file.bytes)
            return fail("The model download is incomplete. Download it again.");
        if (!verify) continue;
        auto digest = sha256_file(path);
        if (!digest) return std::unexpected(digest.error());
        if (*digest != file.sha256) return fail("The model files could not be verified. Download them again.");
    }
    return {};
}

}  // namespace vl
