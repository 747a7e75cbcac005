// The list of disks and their volumes, built afresh on every call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "disk/disk_info.h"
#include "common/engine_error.h"
#include "platform/storage.h"

namespace kd {

inline constexpr std::string_view kNoDisksText =
    "no physical disks found; app may need Administrator privileges";

// The disks in the platform's stable order, each with its volumes: every
// partition node; for a disk without partition nodes, the disk itself when
// it holds a file system, else the partitions its table lists (an image
// attached without partition scanning), named by table_volume_path.  Fails
// with Platform kNoDisksText when there is no disk at all.
Result<std::vector<DiskInfo>> list_physical_disks(platform::Storage& storage);
Result<std::vector<DiskInfo>> list_physical_disks();

// The volume path of a partition found in a disk's table (not a kernel
// node): the disk's node, "@" and the partition's byte offset in decimal,
// e.g. "/dev/loop7@1048576".  See volume_resolve.h.
std::string table_volume_path(std::string_view disk_node, uint64_t offset);

// The first disk whose device path equals path, ASCII letters compared
// without case; nullptr when none.
const DiskInfo* find_disk(const std::vector<DiskInfo>& disks, std::string_view path);

}  // namespace kd
