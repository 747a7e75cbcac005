// Test helpers for scanners: decoding recorded "scan-event" payloads, and
// reading the manifests that the FAT and exFAT fixture scripts write.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <thread>

#include "common/event_sink.h"
#include "common/json_text.h"
#include "scan/scan_driver.h"

namespace kd::testing {

struct DecodedScan {
  std::vector<std::string> types;  // event types in order
  std::vector<Json> events;        // whole payloads in order
  std::vector<Json> entries;       // every entry of every EntryBatch, in order

  // The event types with the entry batches left out: when a batch is sent
  // depends on timing (every 500 entries or 150 ms), the rest does not.
  std::vector<std::string> types_without_batches() const {
    std::vector<std::string> out;
    for (const auto& t : types) {
      if (t != "EntryBatch") out.push_back(t);
    }
    return out;
  }
  size_t count(const std::string& type) const {
    size_t n = 0;
    for (const auto& t : types) n += t == type;
    return n;
  }
  const Json* find_entry(const std::string& path) const {
    for (const auto& e : entries) {
      if (e["path"] == path) return &e;
    }
    return nullptr;
  }
};

inline DecodedScan decode_scan(const RecordingEventSink& sink) {
  DecodedScan d;
  for (const auto& ev : sink.events()) {
    EXPECT_EQ(ev.name, "scan-event");
    auto j = json_parse(ev.payload);
    if (!j) {
      ADD_FAILURE() << "payload is not JSON: " << ev.payload;
      continue;
    }
    d.types.push_back((*j)["type"].get<std::string>());
    if (d.types.back() == "EntryBatch") {
      for (const auto& e : (*j)["data"]) d.entries.push_back(e);
    }
    d.events.push_back(std::move(*j));
  }
  return d;
}

// One line of a fixture manifest.
struct ManifestRow {
  bool is_dir = false;
  std::string path;
  uint64_t size = 0;
  int64_t mtime = 0;
  bool mtime_approx = false;  // "~": the moment the folder was last changed
  std::string sha256;         // "-" when unknown
  std::string layout;
};

inline std::vector<ManifestRow> read_manifest(const std::filesystem::path& p) {
  std::vector<ManifestRow> rows;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '\t')) f.push_back(cell);
    if (f.size() < 6) {
      ADD_FAILURE() << "bad manifest line: " << line;
      continue;
    }
    ManifestRow r;
    r.is_dir = f[0] == "dir";
    r.path = f[1];
    r.size = std::stoull(f[2]);
    r.mtime_approx = !f[3].empty() && f[3][0] == '~';
    r.mtime = std::stoll(r.mtime_approx ? f[3].substr(1) : f[3]);
    r.sha256 = f[4];
    r.layout = f[5];
    rows.push_back(r);
  }
  return rows;
}

// Checks that the deleted entries of a scan are exactly the manifest's rows:
// the same paths, kinds, sizes and times (a folder's time within a few
// seconds of the moment the fixture recorded).
inline void expect_entries_match_manifest(const DecodedScan& scan, const std::vector<ManifestRow>& rows) {
  EXPECT_EQ(scan.entries.size(), rows.size());
  for (const auto& r : rows) {
    const Json* e = scan.find_entry(r.path);
    if (!e) {
      ADD_FAILURE() << "not listed: " << r.path;
      continue;
    }
    EXPECT_EQ((*e)["is_dir"].get<bool>(), r.is_dir) << r.path;
    EXPECT_TRUE((*e)["deleted"].get<bool>()) << r.path;
    EXPECT_TRUE((*e)["created"].is_null()) << r.path;
    if (!r.is_dir) {
      EXPECT_EQ((*e)["size"].get<uint64_t>(), r.size) << r.path;
    }
    ASSERT_FALSE((*e)["modified"].is_null()) << r.path;
    const int64_t m = (*e)["modified"].get<int64_t>();
    if (r.mtime_approx) {
      EXPECT_LE(std::abs(m - r.mtime), 5) << r.path;
    } else {
      EXPECT_EQ(m, r.mtime) << r.path;
    }
    const std::string name = r.path.substr(r.path.rfind('\\') + 1);
    EXPECT_EQ((*e)["name"].get<std::string>(), name) << r.path;
  }
  for (const auto& e : scan.entries) {
    bool known = false;
    for (const auto& r : rows) known = known || e["path"] == r.path;
    EXPECT_TRUE(known) << "listed but not deleted by the fixture: " << e["path"];
  }
}

// run_scan on a thread of its own, as the scan commands do.
inline Expected<void, std::string> run_scan_on_thread(EventSink& sink, const VolumeSource& source,
                                                      bool deep_scan, const CancelFlag& cancel) {
  Expected<void, std::string> result;
  std::thread([&] { result = run_scan(sink, source, deep_scan, cancel); }).join();
  return result;
}

inline std::filesystem::path source_dir() { return KD_SOURCE_DIR; }

}  // namespace kd::testing
