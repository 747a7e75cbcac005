// Partition tables: the MBR with its extended-partition chains, or the GPT.
// Tables count in 512-byte sectors whatever the disk's logical sector size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "common/json_text.h"
#include "device/device_reader.h"
#include "platform/storage.h"

namespace kd {

struct PartitionInfo {
  uint32_t index = 0;  // 1, 2, ... in the order listed
  std::string scheme;  // "mbr" or "gpt"
  uint64_t offset = 0;
  uint64_t length = 0;
  std::string type_code;  // "0x07", or the type GUID
  std::string type_name;
  std::string name;  // the GPT entry's name; empty for MBR
  bool logical = false;
  std::optional<std::string> filesystem;  // "Ntfs", "ExFat", "Fat12", "Fat16", "Fat32"
  // The size that boot sector declares: it can be more than the partition
  // holds (a volume copied into a smaller partition).
  std::optional<uint64_t> filesystem_size;
};

// {"index","scheme","offset","length","typeCode","typeName","name","logical","filesystem","fsSizeBytes"}
OrderedJson partition_info_json(const PartitionInfo& p);
OrderedJson partitions_json(const std::vector<PartitionInfo>& parts);
std::string serialize_partitions(const std::vector<PartitionInfo>& parts);

// The standard mixed-endian GUID text, 36 upper-case characters.
std::string guid_text(std::span<const uint8_t, 16> b);
// The name of a GPT type GUID text; empty when unknown.
std::string_view gpt_type_name(std::string_view guid);
// The name of an MBR type byte; empty when unknown.
std::string_view mbr_type_name(uint8_t type);

// GPT headers with a larger entry size are not taken (entries are read one
// at a time, and only their first 128 bytes).
inline constexpr uint32_t kMaxGptEntrySize = 65'536;
inline constexpr uint32_t kMaxGptEntries = 128;
inline constexpr uint32_t kMaxEbrs = 128;

// Reads the table of a disk of disk_size bytes through reader (base offset
// 0).  The error is the display text of the failed read.
Expected<std::vector<PartitionInfo>, std::string> read_partition_table(CachedDeviceReader& reader,
                                                                       uint64_t disk_size);

// The list_partitions work: device_path must name an enumerated disk
// ("unknown disk {path}"); the table is read over the disk's own node.
Expected<std::vector<PartitionInfo>, std::string> list_partitions_worker(
    platform::Storage& storage, std::string_view device_path);
Expected<std::vector<PartitionInfo>, std::string> list_partitions_worker(std::string_view device_path);

}  // namespace kd
