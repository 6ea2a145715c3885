// Requests to the maker's web service over libcurl: one fresh client per request, TLS
// verification on, no redirects, connect and total time-outs.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "common/result.h"

namespace vl {

struct ServiceRequest {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    std::string body;
    std::vector<std::string> headers;  // "Name: value"
    long timeout_ms = 30000;
    // Called with the status once the head has arrived; returning false skips the body.
    bool (*want_body)(long status) = nullptr;
    // A body longer than this ends the transfer with an error (0: no limit).
    size_t max_body = 0;
    // Checked about every 50 ms while the request runs; when it turns true the transfer ends
    // with the error "cancelled".
    const std::atomic<bool>* cancel = nullptr;
};

struct ServiceResponse {
    long status = 0;     // 0 when no response arrived
    std::string body;
    std::string error;   // the client's description when the transfer failed, else empty
};

// The service address is accepted only with https, or with plain http to a loopback host.
Result<> check_service_url(const std::string& url);

// Whether the address names this machine's loopback host.
bool is_loopback_url(const std::string& url);

ServiceResponse service_request(const ServiceRequest& request);

// "404 Not Found"; the number alone for a code without a standard reason phrase.
std::string http_status_text(long status);

}  // namespace vl
