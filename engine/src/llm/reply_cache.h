// The per-case reply cache "llm-cache.jsonl": one compact JSON line per paid
// reply that passed validation.  It names past requests by their cache key and
// is the record of what a case has spent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/expected.h"
#include "common/json_text.h"

namespace kd::llm {

inline constexpr std::string_view kCacheFileName = "llm-cache.jsonl";

struct CacheEntry {
  std::string key;
  std::string provider;
  std::string model;
  std::string prompt_version;
  std::string response;
  uint32_t prompt_tokens = 0;
  uint32_t completion_tokens = 0;
  uint64_t cost_micro_usd = 0;
  uint64_t created_ms = 0;
};

// What one analysis needs of the cache: the spend per distinct key and the
// entry of the one key it looks for.  The other replies are not kept, so a
// large cache file costs little memory.
struct ReplyCache {
  std::filesystem::path path;
  std::unordered_map<std::string, uint64_t> cost_by_key;
  std::optional<CacheEntry> wanted;
};

// One line, compact, keys in field order, with its line feed.
std::string cache_line(const CacheEntry& e);
// One line read by the record rules; the error is the reader's reason.
Expected<CacheEntry, std::string> read_cache_line(std::string_view line);

// Reads "llm-cache.jsonl" of the case folder, keeping the entry whose key is
// `wanted_key` (the last line of a key wins).  A missing file is an empty
// cache; a file that cannot be read, or a line that is not UTF-8, fails.
// Malformed lines are skipped.
Expected<ReplyCache, std::string> load_reply_cache(const std::filesystem::path& case_dir, std::string_view wanted_key);
const CacheEntry* find_cached_reply(const ReplyCache& c, std::string_view key);
// Sum of the cost of the entries held, one per key, saturating.
uint64_t spent_micro_usd(const ReplyCache& c);
// Appends one line, flushed to stable storage before it returns.
Expected<void, std::string> append_cache_entry(const ReplyCache& c, const CacheEntry& e);

uint64_t unix_time_ms();

}  // namespace kd::llm
