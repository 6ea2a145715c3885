/*
 * Emulates registry reads on top of a JSON file. Opening a key parses the whole store and keeps a
 * copy of that key's object, so later queries never touch the file and do not see changes to it. A
 * query then works out the type code, turns the JSON data into the bytes the registry would hold
 * for that type, and copies them out if they fit. Failures are plain system error codes, with 0
 * for success.
 */
#include "common/registry.h"

#include <cstring>
#include <fstream>

#include "common/paths.h"
#include "common/text.h"

namespace vl {

namespace {

// The position in this table is the type code, so the order must match the enum in the header:
// "REG_DWORD" is at index 4, the value of reg_dword.
const char* const type_names[] = {
    "REG_NONE", "REG_SZ", "REG_EXPAND_SZ", "REG_BINARY", "REG_DWORD", "REG_DWORD_BIG_ENDIAN",
    "REG_LINK", "REG_MULTI_SZ", "REG_RESOURCE_LIST", "REG_FULL_RESOURCE_DESCRIPTOR",
    "REG_RESOURCE_REQUIREMENTS_LIST", "REG_QWORD",
};

std::expected<uint32_t, int> type_of(const nlohmann::json& t) {
    // A numeric code is not checked against the table. Code 99 is accepted here, but only "hex"
    // data can then give it bytes.
    if (t.is_number_unsigned()) return t.get<uint32_t>();
    if (t.is_string()) {
        for (uint32_t i = 0; i < std::size(type_names); ++i)
            if (t.get<std::string>() == type_names[i]) return i;
    }
    return std::unexpected(error_invalid_data);
}

// Appends UTF-16LE with a two-byte terminator, so an empty string still yields two bytes. Callers
// check the UTF-8 beforehand.
void put_utf16(std::vector<uint8_t>& out, std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = next_code_point(text, pos);
        auto unit = [&](uint16_t u) {
            out.push_back(static_cast<uint8_t>(u & 0xFF));
            out.push_back(static_cast<uint8_t>(u >> 8));
        };
        // Code points above the 16-bit range become a surrogate pair. U+1F600 leaves 0xF600,
        // giving the units 0xD83D and 0xDE00 and the bytes 3D D8 00 DE.
        if (c >= 0x10000) {
            c -= 0x10000;
            unit(static_cast<uint16_t>(0xD800 + (c >> 10)));
            unit(static_cast<uint16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            unit(static_cast<uint16_t>(c));
        }
    }
    out.push_back(0);
    out.push_back(0);
}

std::expected<std::vector<uint8_t>, int> bytes_of(uint32_t type, const nlohmann::json& data) {
    std::vector<uint8_t> out;
    // Tested before the type, so raw bytes work for all codes and skip the type's own rules, such
    // as four bytes for a REG_DWORD. An empty "hex" string is a valid value of zero bytes.
    if (data.is_object() && data.contains("hex") && data["hex"].is_string()) {
        std::string hex = data["hex"];
        if (hex.size() % 2) return std::unexpected(error_invalid_data);
        for (size_t i = 0; i < hex.size(); i += 2) {
            auto nibble = [](char c) -> int {
                if (c >= '0' && c <= '9') return c - '0';
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                if (c >= 'A' && c <= 'F') return c - 'A' + 10;
                return -1;
            };
            int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
            if (hi < 0 || lo < 0) return std::unexpected(error_invalid_data);
            out.push_back(static_cast<uint8_t>(hi * 16 + lo));
        }
        return out;
    }
    if ((type == reg_dword || type == reg_dword_big_endian || type == reg_qword) && data.is_number_unsigned()) {
        uint64_t v = data.get<uint64_t>();
        int width = type == reg_qword ? 8 : 4;
        for (int i = 0; i < width; ++i) {
            // The number 1 becomes 01 00 00 00 as REG_DWORD and 00 00 00 01 as
            // REG_DWORD_BIG_ENDIAN.
            int shift = type == reg_dword_big_endian ? 8 * (width - 1 - i) : 8 * i;
            out.push_back(static_cast<uint8_t>(v >> shift));
        }
        return out;
    }
    if ((type == reg_sz || type == reg_expand_sz) && data.is_string()) {
        std::string text = data;
        if (!is_valid_utf8(text)) return std::unexpected(error_invalid_data);
        put_utf16(out, text);
        return out;
    }
    if (type == reg_multi_sz && data.is_array()) {
        for (auto& item : data) {
            if (!item.is_string() || !is_valid_utf8(item.get<std::string>())) return std::unexpected(error_invalid_data);
            put_utf16(out, item.get<std::string>());
        }
        // Each string already has its terminator, and one more ends the list: ["a", "b"] gives 61
        // 00 00 00 62 00 00 00 00 00.
        out.push_back(0);
        out.push_back(0);
        return out;
    }
    // Reached when the data does not suit the type, for example a negative number for REG_DWORD,
    // or REG_BINARY without "hex".
    return std::unexpected(error_invalid_data);
}

}  // namespace

std::filesystem::path registry_store_path(RegistryHive hive) {
    if (hive == RegistryHive::local_machine) return "/etc/olvenmark/registry.json";
    auto base = roaming_base_dir();
    // An empty path stands for "no store", which open() reports as error_file_not_found.
    if (!base) return {};
    return *base / "olvenmark" / "registry.json";
}

std::expected<RegistryKey, int> RegistryKey::open(const std::filesystem::path& store, std::string_view key_path) {
    if (store.empty()) return std::unexpected(error_file_not_found);
    std::ifstream in(store, std::ios::binary);
    if (!in) return std::unexpected(error_file_not_found);
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and so fails the next test.
    nlohmann::json root = nlohmann::json::parse(in, nullptr, false);
    if (!root.is_object()) return std::unexpected(error_file_not_found);
    auto it = root.find(std::string(key_path));
    if (it == root.end() || !it->is_object()) return std::unexpected(error_file_not_found);
    RegistryKey key;
    key.values_ = *it;
    return key;
}

std::expected<RegistryKey, int> RegistryKey::open(RegistryHive hive, std::string_view key_path) {
    return open(registry_store_path(hive), key_path);
}

int RegistryKey::query_value(std::string_view name, uint8_t* buffer, uint32_t buffer_size, uint32_t& type,
                             uint32_t& size) const {
    auto it = values_.find(std::string(name));
    if (it == values_.end() || !it->is_object() || !it->contains("type")) return error_file_not_found;
    auto t = type_of((*it)["type"]);
    if (!t) return t.error();
    // A value without "data" is treated as null, which bytes_of refuses with error_invalid_data.
    auto bytes = bytes_of(*t, it->value("data", nlohmann::json()));
    if (!bytes) return bytes.error();
    // Both outputs are set before the size test, so a caller can ask with a zero-sized buffer,
    // allocate `size` bytes and ask again. When the buffer is too small, nothing is copied into
    // it.
    type = *t;
    size = static_cast<uint32_t>(bytes->size());
    if (bytes->size() > buffer_size) return error_more_data;
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!bytes->empty()) std::memcpy(buffer, bytes->data(), bytes->size());
    return 0;
}

}  // namespace vl
