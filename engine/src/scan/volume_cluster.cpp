#include "scan/volume_cluster.h"

#include <vector>

#include "exfat/exfat_params.h"
#include "fat/fat_params.h"
#include "ntfs/boot_sector.h"

namespace kd {

uint64_t volume_cluster_size(ReadSeek& volume) {
  std::vector<uint8_t> sector(512);
  if (volume.read_exact_at(0, sector)) {
    if (auto ntfs = ntfs::parse_ntfs_boot_sector(sector)) return ntfs->cluster_size;
  }
  (void)volume.rewind();
  if (auto fat = parse_fat_boot_sector(volume)) return fat->cluster_size();
  (void)volume.rewind();
  if (auto exfat = parse_exfat_boot_sector(volume)) return exfat->cluster_size();
  return 0;
}

}  // namespace kd
