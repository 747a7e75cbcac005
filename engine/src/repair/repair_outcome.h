// What a format check of the repair step decides about a recovered file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kd {

struct RepairOutcome {
  enum class Kind : uint8_t { Unchanged, Repaired, Damaged };

  Kind kind = Kind::Unchanged;
  std::vector<uint8_t> bytes;  // Repaired: the new content of the whole file
  std::string text;            // Repaired: the note; Damaged: the reason

  static RepairOutcome unchanged() { return {}; }
  static RepairOutcome repaired(std::vector<uint8_t> bytes, std::string note) {
    return {Kind::Repaired, std::move(bytes), std::move(note)};
  }
  static RepairOutcome damaged(std::string reason) { return {Kind::Damaged, {}, std::move(reason)}; }
};

}  // namespace kd
