/*
 * Opens the volume's file system just to read its cluster size.
 */
#include "scan/volume_cluster.h"

#include "volume_open/open_file_system.h"

namespace kd {

uint64_t volume_cluster_size(const ByteReader& volume) {
  auto fs = open_file_system(volume);
  return fs ? (*fs)->cluster_size() : 0;
}

}  // namespace kd
