#include "scan/scan_driver.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>

#include "found/carve_layout.h"
#include "carve/carve_loop.h"
#include "device/device_reader.h"
#include "platform/background_priority.h"
#include "found/scan_entry.h"
#include "volume_open/open_file_system.h"

namespace kd {
namespace {

// The carving pass covers the volume's device extent when it is known: the
// file system may be smaller than its partition, and its tail still holds
// data worth carving.
uint64_t carve_length(const ByteReader& reader, uint64_t filesystem_bytes) {
  return reader.length() != 0 ? reader.length() : filesystem_bytes;
}

// The reason logged when no file system is recognised: NTFS's refusal (the
// most telling one: FAT and exFAT only look for a signature), or what made
// the volume ambiguous.
std::string detection_failure(const FileSystemRefusal& refusal) {
  if (refusal.ambiguous()) return refusal.error().detail();
  const EngineError* ntfs = refusal.reason(FileSystemKind::Ntfs);
  return ntfs ? ntfs->detail() : std::string();
}

// The scan's events as they go to the page, each Started marked with
// "boot_sector_backup": true when the volume was read through the backup
// copy of its boot sector.
class BackupBootSectorMark final : public EventSink {
 public:
  explicit BackupBootSectorMark(EventSink& page) : page_(page) {}
  void emit(std::string_view event, std::string payload) override {
    constexpr std::string_view kStarted = R"({"type":"Started","data":{)";
    if (event == kScanEventName && payload.starts_with(kStarted) && payload.ends_with("}}")) {
      payload.insert(payload.size() - 2, R"(,"boot_sector_backup":true)");
    }
    page_.emit(event, std::move(payload));
  }

 private:
  EventSink& page_;
};

}  // namespace

void finish_scan(EventSink& sink, const ByteReader& reader, uint64_t total, ScanPassesResult& passes,
                 const CarveLayout& layout, const ScanOptions& options, const CancelFlag& cancel,
                 std::chrono::steady_clock::time_point scan_start, const CarveWorkers& workers) {
  DeepScanHooks hooks;
  if (DeepScanCompanion* companion = passes.deep_scan.get()) {
    hooks.observe = [companion](uint64_t offset, std::span<const uint8_t> bytes) {
      companion->observe(offset, bytes);
    };
    hooks.after_pass = [companion] { return companion->finish(); };
    hooks.listed_after_pass = [companion] { return companion->take_listed(); };
  }
  hooks.carved_entry = passes.carved_entry;
  hooks.unreadable_records = passes.unreadable_records;
  passes.listed.seal();
  if (!passes.listed.empty()) hooks.listed = &passes.listed;
  carve_range(sink, reader, total, options.deep_scan, cancel, passes.files, scan_start, layout, hooks, workers);
}

Expected<void, std::string> run_scan(EventSink& sink, const VolumeSource& source, bool deep_scan,
                                     const CancelFlag& cancel, bool include_existing) {
  const platform::BackgroundPriority background;

  auto opened = open_device_reader(source.device_path, source.size_bytes, source.base_offset);
  if (!opened) {
    std::string text = "failed to open " + source.device_path + ": " + opened.error().text();
    emit_scan_error(sink, text);
    return unexpected(std::move(text));
  }
  const ScanOptions options{
      .deep_scan = deep_scan, .include_existing = include_existing, .trim_enabled = source.trim_enabled};
  return scan_opened_volume(sink, *opened, options, cancel);
}

Expected<void, std::string> scan_opened_volume(EventSink& sink, const ByteReader& reader, const ScanOptions& options,
                                               const CancelFlag& cancel, const CarveWorkers& workers) {
  auto fs = open_file_system(reader);
  if (!fs) {
    std::fprintf(stderr, "[scan_disk] filesystem detection failed: %s\n", detection_failure(fs.error()).c_str());
    if (options.deep_scan && reader.length() != 0) {
      // Nothing to walk, but the bytes are there: the deep scan carves the
      // whole range.  No cluster size is known, so the two-fragment search
      // tries the 4 KiB and the 512-byte bounds (CarveLayout's 0).
      std::fprintf(stderr, "[scan_disk] no file system recognised: carving all %llu bytes\n",
                   static_cast<unsigned long long>(reader.length()));
      ScanPassesResult none;
      finish_scan(sink, reader, reader.length(), none, CarveLayout(), options, cancel,
                  std::chrono::steady_clock::now(), workers);
      return {};
    }
    std::string text(kUnsupportedFilesystemText);
    emit_scan_error(sink, text);
    return unexpected(std::move(text));
  }
  FileSystem& file_system = **fs;
  std::optional<BackupBootSectorMark> marked;
  if (file_system.boot_sector_from_backup()) {
    std::fprintf(stderr, "[scan_disk] boot sector damaged: read from its backup at byte %llu\n",
                 static_cast<unsigned long long>(file_system.boot_sector_offset()));
    marked.emplace(sink);
  }
  EventSink& events = marked ? static_cast<EventSink&>(*marked) : sink;

  const auto phase_start = std::chrono::steady_clock::now();
  auto passes = file_system.run_scan_passes(events, options, cancel);
  if (!passes) return unexpected(std::move(passes).error());
  // The layout is read only for a deep scan (NTFS reads records for it).
  const CarveLayout layout = options.deep_scan && !is_cancelled(cancel) ? file_system.carve_layout() : CarveLayout();
  finish_scan(events, reader, carve_length(reader, file_system.volume_bytes()), *passes, layout, options, cancel,
              phase_start, workers);
  return {};
}

}  // namespace kd
