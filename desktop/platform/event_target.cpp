/*
 * Tests an event name byte by byte against the permitted ASCII characters; an empty name passes,
 * and the first other byte refuses it.
 */
#include "platform/event_target.h"

#include <fmt/format.h>

namespace vl {

Result<> check_event_name(std::string_view event) {
    for (char c : event) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '/' || c == ':' || c == '_';
        if (!ok) return fail(fmt::format("only alphanumeric, '-', '/', ':', '_' permitted for event names: {}", event));
    }
    return {};
}

}  // namespace vl
