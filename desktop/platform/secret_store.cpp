/*
 * Stores, finds and removes secrets in the desktop's Secret Service through libsecret's blocking
 * calls. Each operation builds a temporary hash table from the caller's attributes, passes it with
 * the one shared schema, and turns a GError into a failed Result. No state is kept between calls.
 */
#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <cstring>

namespace vl::platform {
namespace {

// One schema for every secret of the application; the attributes tell the items apart.
const SecretSchema* schema() {
    // Lookups match the schema name as well as the attributes, so renaming it would leave items
    // already stored unfound. The null entry ends the attribute list.
    static const SecretSchema value = {
        "com.olvenmark.stt.Secret",
        SECRET_SCHEMA_NONE,
        {
            {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"settings", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &value;
}

// Borrows the map's strings without copying them, so the attributes must outlive the table; unref
// frees only the table.
struct AttributeTable {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    explicit AttributeTable(const SecretAttributes& attributes) {
        for (const auto& [name, value] : attributes)
            g_hash_table_insert(table, const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
    }
    ~AttributeTable() { g_hash_table_unref(table); }
};

// Takes ownership of the error: the message is copied before the error is freed.
std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return "the Secret Service is not available: " + text;
}

}  // namespace

Result<> store_secret(const SecretAttributes& attributes, std::string_view label, std::string_view secret) {
    AttributeTable table(attributes);
    // A string_view need not end in a null byte, which the C call requires.
    std::string label_text(label), secret_text(secret);
    GError* error = nullptr;
    gboolean ok = secret_password_storev_sync(schema(), table.table, SECRET_COLLECTION_DEFAULT, label_text.c_str(),
                                              secret_text.c_str(), nullptr, &error);
    // Keep no copy of the secret in freed memory.
    std::memset(secret_text.data(), 0, secret_text.size());
    if (!ok) return fail(take_error(error));
    return {};
}

Result<std::optional<std::string>> lookup_secret(const SecretAttributes& attributes) {
    AttributeTable table(attributes);
    GError* error = nullptr;
    gchar* value = secret_password_lookupv_sync(schema(), table.table, nullptr, &error);
    // A null value means either failure or no such item, so the error is checked first.
    if (error) return fail(take_error(error));
    if (!value) return std::optional<std::string>{};
    std::string out(value);
    secret_password_free(value);
    return std::optional<std::string>(std::move(out));
}

Result<> clear_secret(const SecretAttributes& attributes) {
    AttributeTable table(attributes);
    GError* error = nullptr;
    // The returned gboolean is false also when nothing matched, so only the error decides failure.
    secret_password_clearv_sync(schema(), table.table, nullptr, &error);
    if (error) return fail(take_error(error));
    return {};
}

}  // namespace vl::platform
