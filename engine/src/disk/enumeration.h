// The list of disks and their volumes, built afresh on every call.
#pragma once

#include <string_view>
#include <vector>

#include "disk/disk_info.h"
#include "disk/engine_error.h"
#include "platform/storage.h"

namespace kd {

inline constexpr std::string_view kNoDisksText =
    "no physical disks found; app may need Administrator privileges";

// The disks in the platform's stable order (at most 16), each with its
// volumes: every partition, or the disk itself when it holds a file system
// without a partition table.  Fails with Platform kNoDisksText when there is
// no disk at all.
Result<std::vector<DiskInfo>> list_physical_disks(platform::Storage& storage);
Result<std::vector<DiskInfo>> list_physical_disks();

// The first disk whose device path equals path, ASCII letters compared
// without case; nullptr when none.
const DiskInfo* find_disk(const std::vector<DiskInfo>& disks, std::string_view path);

}  // namespace kd
