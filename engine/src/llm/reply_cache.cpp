/*
 * Keeps provider replies and their costs in a file of one JSON object per line. load_reply_cache
 * reads it once, keeping the cost of each key but the full entry of the wanted key only; lookups
 * and the sum work from that. append_cache_entry writes to the file and leaves the loaded
 * ReplyCache as it was, so a new entry shows up only after another load.
 */
#include "llm/reply_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/engine_error.h"
#include "common/json_read.h"
#include "common/utf.h"
#include "llm/money.h"
#include "llm/text.h"
#include "outfile/file_error.h"
#include "platform/file_io.h"

namespace kd::llm {
namespace {

std::string os_text(int code) { return IoError::from_errno(code).text(); }

// A cache line is a reply of at most a few thousand tokens; a longer line is
// not one of ours and is skipped without being held in memory.
constexpr size_t kMaxLineBytes = 4u << 20;

}  // namespace

// A clock set before 1970 gives 0 instead of wrapping to a huge value.
uint64_t unix_time_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::string cache_line(const CacheEntry& e) {
  OrderedJson o;
  o["key"] = e.key;
  o["provider"] = e.provider;
  o["model"] = e.model;
  o["prompt_version"] = e.prompt_version;
  o["response"] = e.response;
  o["prompt_tokens"] = e.prompt_tokens;
  o["completion_tokens"] = e.completion_tokens;
  o["cost_micro_usd"] = e.cost_micro_usd;
  o["created_ms"] = e.created_ms;
  return json_dump(o) + "\n";
}

// The positions 0 to 8 follow the order in which cache_line writes the fields, and 9 is their
// number; change both functions together.
Expected<CacheEntry, std::string> read_cache_line(std::string_view line) {
  KD_TRY_ASSIGN(const Json v, json_parse_strict(line, JsonParseOptions::outside_text()));
  KD_TRY_ASSIGN(auto f, RecordReader::open(v, "CacheEntry", 9));
  CacheEntry e;
  KD_TRY_ASSIGN(e.key, f.text(0, "key"));
  KD_TRY_ASSIGN(e.provider, f.text(1, "provider"));
  KD_TRY_ASSIGN(e.model, f.text(2, "model"));
  KD_TRY_ASSIGN(e.prompt_version, f.text(3, "prompt_version"));
  KD_TRY_ASSIGN(e.response, f.text(4, "response"));
  KD_TRY_ASSIGN(e.prompt_tokens, f.u32(5, "prompt_tokens"));
  KD_TRY_ASSIGN(e.completion_tokens, f.u32(6, "completion_tokens"));
  KD_TRY_ASSIGN(e.cost_micro_usd, f.u64(7, "cost_micro_usd"));
  KD_TRY_ASSIGN(e.created_ms, f.u64(8, "created_ms"));
  return e;
}

Expected<ReplyCache, std::string> load_reply_cache(const std::filesystem::path& case_dir, std::string_view wanted_key) {
  ReplyCache c;
  c.path = case_dir / std::string(kCacheFileName);
  struct stat st{};
  // A missing file is no error: the cache is empty but has its path, which append_cache_entry
  // needs to create the file.
  if (::stat(c.path.c_str(), &st) != 0) return c;
  const platform::UniqueFd fd(platform::open_retry(c.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return unexpected(os_text(errno));

  std::string line;
  bool overlong = false;
  // Handles one collected line and resets the state for the next. Invalid UTF-8 fails the whole
  // load, whereas a blank or unreadable entry is skipped.
  const auto take = [&]() -> Expected<void, std::string> {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!overlong) {
      if (!is_valid_utf8(line)) return unexpected(std::string("stream did not contain valid UTF-8"));
      if (!trim_unicode(line).empty()) {
        if (auto e = read_cache_line(line)) {
          // A later line with the same key replaces the earlier one, here and in wanted.
          c.cost_by_key[e->key] = e->cost_micro_usd;
          if (e->key == wanted_key) {
            c.wanted = std::move(*e);
          }
        }
      }
    }
    line.clear();
    overlong = false;
    return {};
  };
  char buf[8192];
  for (;;) {
    const ssize_t n = platform::read_retry(fd.get(), buf, sizeof buf);
    if (n < 0) return unexpected(os_text(errno));
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        KD_TRY(take());
      } else if (!overlong) {
        line += buf[i];
        // From here on bytes are dropped until the line feed, where take clears the flag.
        if (line.size() > kMaxLineBytes) {
          overlong = true;
          line.clear();
        }
      }
    }
  }
  // The last line may lack its line feed. An overlong one has been emptied, hence the second test.
  if (!line.empty() || overlong) KD_TRY(take());
  return c;
}

// The pointer leads into c and is valid only while c lives unchanged. A key other than the one
// loaded for gives null.
const CacheEntry* find_cached_reply(const ReplyCache& c, std::string_view key) {
  return c.wanted && c.wanted->key == key ? &*c.wanted : nullptr;
}

uint64_t spent_micro_usd(const ReplyCache& c) {
  uint64_t sum = 0;
  for (const auto& [key, cost] : c.cost_by_key) sum = saturating_add(sum, cost);
  return sum;
}

Expected<void, std::string> append_cache_entry(const ReplyCache& c, const CacheEntry& e) {
  std::string line = cache_line(e);
  // Reading is needed for the check of the last byte; the mode applies only when the file is
  // created.
  const platform::UniqueFd fd(platform::open_retry(c.path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return unexpected(os_text(errno));
  // A last line without its line feed (a write cut short) would swallow this
  // entry, and its cost would no longer count: start on a line of its own.
  struct stat st{};
  // Starts as a line feed, so an empty file or a failed read adds none.
  char last = '\n';
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0 &&
      platform::pread_retry(fd.get(), &last, 1, static_cast<uint64_t>(st.st_size - 1)) == 1 && last != '\n') {
    line.insert(line.begin(), '\n');
  }
  if (auto w = platform::write_all(fd.get(), line); !w) return unexpected(outfile::io_error_of(w.error()).text());
  // Success is reported only once the entry has been flushed.
  if (::fsync(fd.get()) != 0) return unexpected(os_text(errno));
  return {};
}

}  // namespace kd::llm
