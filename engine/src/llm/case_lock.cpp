/*
 * Gives each case folder one mutex, kept in a process-wide map, so that a second CaseLock on the
 * same folder blocks while other folders proceed.
 */
#include "llm/case_lock.h"

#include <map>
#include <string>

namespace kd::llm {
namespace {

std::shared_ptr<std::mutex> mutex_for(const std::filesystem::path& case_dir) {
  static std::mutex registry_mu;
  static std::map<std::string, std::shared_ptr<std::mutex>> registry;
  std::error_code ec;
  std::filesystem::path key = std::filesystem::weakly_canonical(std::filesystem::absolute(case_dir, ec), ec);
  if (ec) key = std::filesystem::absolute(case_dir, ec).lexically_normal();
  std::string k = key.string();
  while (k.size() > 1 && k.back() == '/') k.pop_back();
  // This guards just the map and is released on return, so waiting for a busy case does not block
  // lookups for others.
  std::lock_guard<std::mutex> lock(registry_mu);
  auto& mu = registry[k];
  if (!mu) mu = std::make_shared<std::mutex>();
  return mu;
}

}  // namespace

// mu_ is declared before lock_, so the mutex exists before it is locked and is released before its
// pointer goes.
CaseLock::CaseLock(const std::filesystem::path& case_dir) : mu_(mutex_for(case_dir)), lock_(*mu_) {}

}  // namespace kd::llm
