// The user's desktop keyring: one narrow interface for the few secrets the
// program keeps there (the Secret Service through libsecret on Linux).
//
// An item is found by its `id` (an attribute of our own schema); its secret is
// a short text.  Errors are texts for the user; none of them holds a secret.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace kd::platform {

// The secret stored under `id`, none when there is no such item, or an error
// when the keyring cannot be reached or refuses.  The caller wipes the text.
Expected<std::optional<std::string>, std::string> keyring_lookup(std::string_view id);

// Stores (or replaces) the item `id` in the default collection.
Expected<void, std::string> keyring_store(std::string_view id, std::string_view label, std::string_view secret);

}  // namespace kd::platform
