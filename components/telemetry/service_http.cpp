/*
 * Checks a service address and runs one HTTP request to it with libcurl, reporting failures as
 * text in the response instead of throwing them. The address is parsed first, and nothing is sent
 * unless its scheme and host pass. A Transfer on the caller's stack links the request, the
 * response body and the write callback, which can end the transfer early and records why. The
 * outcome is then worked out from those flags, the cancel flag and libcurl's result code, in that
 * order of precedence.
 */
#include "telemetry/service_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace vl {

namespace {

void global_init() {
    // Global set-up has to come before other libcurl use and is not thread-safe in every libcurl
    // version, so call_once makes concurrent first callers wait for a single run.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared by service_request and on_body through CURLOPT_WRITEDATA. The pointers are
// borrowed, so the request and the response must outlive the transfer.
struct Transfer {
    CURL* curl = nullptr;
    const ServiceRequest* request = nullptr;
    std::string* body = nullptr;
    bool skipped = false;
    bool too_large = false;
};

// libcurl calls this for each piece of body. Returning a count other than the one delivered makes
// it stop with a write error, so the flags record that the stop was intended.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // Asked for each piece, but a refusal ends the transfer at the first one. An answer without a
    // body never gets here.
    if (t->request->want_body) {
        long status = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        if (!t->request->want_body(status)) {
            t->skipped = true;
            return 0;  // ends the transfer
        }
    }
    size_t n = size * count;
    // Compares with the room left, so no sum can overflow: with max_body 100 and 90 bytes held, a
    // piece of 20 exceeds the remaining 10 and is refused whole. The min keeps the unsigned
    // subtraction from wrapping below zero.
    if (t->request->max_body && n > t->request->max_body - std::min(t->body->size(), t->request->max_body)) {
        t->too_large = true;
        return 0;
    }
    t->body->append(data, n);
    return n;
}

// Runs the transfer on a multi handle, so that `cancel` is seen within about 50 ms even while
// the server sends nothing.
CURLcode perform(CURL* c, const std::atomic<bool>* cancel, bool& cancelled) {
    // Without a flag to watch, the plain blocking call is enough.
    if (!cancel) return curl_easy_perform(c);
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
    if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    CURLcode rc = CURLE_OK;
    int running = 1;
    while (running) {
        // Tested before each step, so a flag that is already set ends the request before any
        // traffic.
        if (cancel->load()) {
            cancelled = true;
            rc = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            rc = CURLE_FAILED_INIT;
            break;
        }
        // Sleeps until there is socket activity or 50 ms have passed, which bounds the delay
        // before the flag is read again.
        if (running) curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
    }
    int left = 0;
    // curl_multi_perform reports only faults of the multi handle; the transfer's own result, such
    // as a time-out, arrives as a DONE message. A cancelled run keeps its abort code.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
        if (msg->msg == CURLMSG_DONE && !cancelled) rc = msg->data.result;
    // The easy handle belongs to the caller and must be detached before the multi handle is
    // destroyed on return.
    curl_multi_remove_handle(multi.get(), c);
    return rc;
}

bool is_loopback_host(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

struct UrlParts {
    std::string scheme, host;
};

// Uses libcurl's own URL parser, so the check and the later transfer read the address by the same
// rules. With flags 0, an address without a scheme is an error and none is guessed.
Result<UrlParts> url_parts(const std::string& url) {
    global_init();
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    if (!parsed) return fail("out of memory");
    CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK) return fail(std::string("invalid address: ") + curl_url_strerror(rc));
    char* scheme = nullptr;
    char* host = nullptr;
    curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
    // A part that could not be read stays null and becomes an empty string. The copies are made
    // before libcurl's buffers are released.
    UrlParts parts{scheme ? scheme : "", host ? host : ""};
    curl_free(scheme);
    curl_free(host);
    return parts;
}

}  // namespace

Result<> check_service_url(const std::string& url) {
    auto parts = url_parts(url);
    if (!parts) return fail(parts.error());
    if (parts->host.empty()) return fail("invalid address: no host name");
    if (parts->scheme == "https") return {};
    if (parts->scheme == "http" && is_loopback_host(parts->host)) return {};
    return fail("refusing an address that is not https: " + url);
}

bool is_loopback_url(const std::string& url) {
    auto parts = url_parts(url);
    // An address that cannot be parsed counts as not loopback.
    return parts && is_loopback_host(parts->host);
}

ServiceResponse service_request(const ServiceRequest& request) {
    ServiceResponse response;
    if (auto ok = check_service_url(request.url); !ok) {
        response.error = ok.error();
        return response;
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        response.error = "could not create the HTTP client";
        return response;
    }
    // libcurl writes here during the transfer, so the buffer must live until it ends. The zero
    // fill lets an empty text mean that no detail was given.
    char error_buffer[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    // libcurl does not copy the header list, so this owner keeps it alive past the transfer.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);

    Transfer transfer{curl.get(), &request, &response.body};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect would lead to an address that check_service_url has not seen; a 3xx status is
    // returned to the caller as it is.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for time-outs, which is needed when requests run on several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Connecting gets at most 10 s of the total: 30000 ms allows 10000 ms, while 5000 ms allows
    // the full 5000 ms.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::min(request.timeout_ms, 10000L));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.timeout_ms);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    if (request.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // The body is not copied, so the request must stay unchanged until the transfer ends. The
        // explicit size allows zero bytes inside it.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        // No "Expect: 100-continue" round trip for larger bodies.
        header_list.reset(curl_slist_append(header_list.release(), "Expect:"));
        // Set again because appending to an empty list creates a new head, which the earlier call
        // could not have known.
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    }
    bool cancelled = false;
    CURLcode rc = perform(c, request.cancel, cancelled);
    // Read even after a failed transfer: when want_body refuses the body, the status is the result
    // the caller is after.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    // The order matters: an over-long body also makes libcurl report a write error, so the
    // specific text has to be chosen first. A body skipped on request gives the same code but
    // leaves the error empty.
    if (cancelled)
        response.error = "cancelled";
    else if (transfer.too_large)
        response.error = "the answer is longer than " + std::to_string(request.max_body) + " bytes";
    else if (rc != CURLE_OK && !transfer.skipped)
        response.error = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
    return response;
}

std::string http_status_text(long status) {
    const char* reason = nullptr;
    switch (status) {
        case 100: reason = "Continue"; break;
        case 101: reason = "Switching Protocols"; break;
        case 102: reason = "Processing"; break;
        case 103: reason = "Early Hints"; break;
        case 200: reason = "OK"; break;
        case 201: reason = "Created"; break;
        case 202: reason = "Accepted"; break;
        case 203: reason = "Non Authoritative Information"; break;
        case 204: reason = "No Content"; break;
        case 205: reason = "Reset Content"; break;
        case 206: reason = "Partial Content"; break;
        case 207: reason = "Multi-Status"; break;
        case 208: reason = "Already Reported"; break;
        case 226: reason = "IM Used"; break;
        case 300: reason = "Multiple Choices"; break;
        case 301: reason = "Moved Permanently"; break;
        case 302: reason = "Found"; break;
        case 303: reason = "See Other"; break;
        case 304: reason = "Not Modified"; break;
        case 305: reason = "Use Proxy"; break;
        case 307: reason = "Temporary Redirect"; break;
        case 308: reason = "Permanent Redirect"; break;
        case 400: reason = "Bad Request"; break;
        case 401: reason = "Unauthorized"; break;
        case 402: reason = "Payment Required"; break;
        case 403: reason = "Forbidden"; break;
        case 404: reason = "Not Found"; break;
        case 405: reason = "Method Not Allowed"; break;
        case 406: reason = "Not Acceptable"; break;
        case 407: reason = "Proxy Authentication Required"; break;
        case 408: reason = "Request Timeout"; break;
        case 409: reason = "Conflict"; break;
        case 410: reason = "Gone"; break;
        case 411: reason = "Length Required"; break;
        case 412: reason = "Precondition Failed"; break;
        case 413: reason = "Payload Too Large"; break;
        case 414: reason = "URI Too Long"; break;
        case 415: reason = "Unsupported Media Type"; break;
        case 416: reason = "Range Not Satisfiable"; break;
        case 417: reason = "Expectation Failed"; break;
        case 418: reason = "I'm a teapot"; break;
        case 421: reason = "Misdirected Request"; break;
        case 422: reason = "Unprocessable Entity"; break;
        case 423: reason = "Locked"; break;
        case 424: reason = "Failed Dependency"; break;
        case 426: reason = "Upgrade Required"; break;
        case 428: reason = "Precondition Required"; break;
        case 429: reason = "Too Many Requests"; break;
        case 431: reason = "Request Header Fields Too Large"; break;
        case 451: reason = "Unavailable For Legal Reasons"; break;
        case 500: reason = "Internal Server Error"; break;
        case 501: reason = "Not Implemented"; break;
        case 502: reason = "Bad Gateway"; break;
        case 503: reason = "Service Unavailable"; break;
        case 504: reason = "Gateway Timeout"; break;
        case 505: reason = "HTTP Version Not Supported"; break;
        case 506: reason = "Variant Also Negotiates"; break;
        case 507: reason = "Insufficient Storage"; break;
        case 508: reason = "Loop Detected"; break;
        case 510: reason = "Not Extended"; break;
        case 511: reason = "Network Authentication Required"; break;
        default: break;
    }
    // The number always comes first, so 404 gives "404 Not Found" and 299, which has no case
    // above, gives "299".
    return reason ? std::to_string(status) + " " + reason : std::to_string(status);
}

}  // namespace vl
