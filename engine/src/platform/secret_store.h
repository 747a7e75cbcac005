// The user's desktop keyring: one narrow interface for the few secrets the
// program keeps there (the Secret Service through libsecret on Linux).
//
// An item is found by its `id` (an attribute of our own schema); its secret is
// a short text.  Errors are for the user; none of them holds a secret.  No
// keyring answering (no session bus, no Secret Service) has the code
// keyring_unavailable.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/engine_error.h"

namespace kd::platform {

// The secret stored under `id`, none when there is no such item, or an error
// when the keyring cannot be reached or refuses.  The caller wipes the text.
Result<std::optional<std::string>> keyring_lookup(std::string_view id);

// Stores (or replaces) the item `id` in the default collection.
Result<void> keyring_store(std::string_view id, std::string_view label, std::string_view secret);

}  // namespace kd::platform
