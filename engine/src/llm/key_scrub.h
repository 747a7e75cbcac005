// Keeping the user's key out of what a provider sends back: a provider may
// echo the request's Authorization header (or the key alone) in an error
// message or a reply, and that text reaches the page, the log and the cache.
#pragma once

#include <string>
#include <string_view>

namespace kd::llm {

inline constexpr std::string_view kScrubbedSecret = "[redacted]";

// Replaces every occurrence of key (when not empty) and the credential after
// every "Bearer" (any case, then spaces or tabs) with "[redacted]".
std::string scrub_secrets(std::string_view text, std::string_view key);

}  // namespace kd::llm
