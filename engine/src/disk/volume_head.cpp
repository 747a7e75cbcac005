/*
 * Recognises a file system from a volume's first bytes and reduces the result to the facts shown
 * for it; bytes that are not recognised give default facts, with the kind Unknown.
 */
#include "disk/volume_head.h"

#include "volume_open/file_system_table.h"

namespace kd {

VolumeHeadFacts volume_head_facts(const BootSectorInfo& info) {
  VolumeHeadFacts f;
  f.filesystem = info.kind == FileSystemKind::Fat12 ? FileSystemKind::Fat16 : info.kind;
  // The cast keeps the low 32 bits of the serial; ext4 gets none.
  if (info.kind != FileSystemKind::Ext4) f.serial_number = format_volume_serial(static_cast<uint32_t>(info.serial));
  f.cluster_size = info.cluster_size;
  f.label = info.label;
  return f;
}

VolumeHeadFacts probe_volume_head(std::span<const uint8_t> head) {
  const auto info = recognise_volume_head(head);
  if (!info) return {};
  return volume_head_facts(*info);
}

}  // namespace kd
