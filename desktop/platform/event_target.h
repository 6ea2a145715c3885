// Where events go: the shell in the application, a recorder in tests.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace vl {

class EventTarget {
public:
    virtual ~EventTarget() = default;
    // Sends the named event with its JSON payload text to every window and to the back-end
    // listeners. Refuses names outside the event-name characters.
    virtual Result<> emit(std::string_view event, std::string payload_json) = 0;
};

// Letters, digits, '-', '/', ':' and '_'; otherwise the refusal text.
Result<> check_event_name(std::string_view event);

}  // namespace vl
