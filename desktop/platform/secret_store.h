// The user's protected storage for secrets: the freedesktop Secret Service (gnome-keyring,
// KWallet, ...) through libsecret. Items are found by their attributes, never by label.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vl::platform {

using SecretAttributes = std::map<std::string, std::string>;

// Stores (or replaces) the secret of the item with these attributes in the default collection.
Result<> store_secret(const SecretAttributes& attributes, std::string_view label, std::string_view secret);
// The secret of the item with these attributes; nothing when there is none.
Result<std::optional<std::string>> lookup_secret(const SecretAttributes& attributes);
// Removes the items with these attributes; success when there were none.
Result<> clear_secret(const SecretAttributes& attributes);

}  // namespace vl::platform
