// Turning the sources the page names into VolumeSources, and deciding
// whether a destination folder lies on the medium being read.
//
// Sources resolve only to enumerated disks and volumes: the program reads
// with raw-device rights and must not read arbitrary files for the page.
// The destination decision goes by device identity, never by path text, and
// fails closed: when it cannot be decided, the destination counts as on the
// source, so a recovery never lands unasked on the medium it reads.
#pragma once

#include <optional>
#include <string_view>

#include "common/engine_error.h"
#include "disk/lost_volume_ref.h"
#include "disk/volume_source.h"
#include "platform/storage.h"

namespace kd {

// volume_path names an enumerated volume by its device node or its mount
// point, or a disk by its device path (trailing backslashes and slashes are
// ignored).  The source is that device node, base offset 0, the device's
// size and the volume's TRIM state.  Anything else fails with Platform
// "unknown volume {path}".
//
// A partition that has no node of its own (a disk image attached without
// partition scanning: the kernel made no partition nodes, and the volume
// list shows the partitions of the disk's table) is named by its disk's
// device path, "@" and the partition's byte offset on the disk in decimal:
// "/dev/loop7@1048576".  Such a path is accepted only when it is the
// volume_path of a volume the enumeration listed, that is, a partition read
// from the table of an enumerated disk that ends within the disk; the
// source is then the disk's node from that offset on, over the partition's
// length.  Every command that takes a volumePath takes this form.
Result<VolumeSource> resolve_volume_source(platform::Storage& storage, std::string_view volume_path);
Result<VolumeSource> resolve_volume_source(std::string_view volume_path);

// The lost volume's disk must be an enumerated disk (Platform "unknown disk
// {path}"), and offset + size must lie within it (Platform "lost volume
// outside the disk: ...").  The source reads the enumerated disk's own node
// from the offset on; TRIM false.
Result<VolumeSource> resolve_lost_volume_source(platform::Storage& storage, const LostVolumeRef& ref);
Result<VolumeSource> resolve_lost_volume_source(const LostVolumeRef& ref);

// The source of a command that takes a volumePath and an optional
// lostVolume: the lost volume when there is one, else the volume path.
Result<VolumeSource> resolve_command_source(std::string_view volume_path,
                                            const std::optional<LostVolumeRef>& lost);

// Whether bytes written under dest could land on the volume volume_path
// names.  True also when it cannot be decided (an unknown volume, a folder
// whose device cannot be traced).
bool paths_share_volume(platform::Storage& storage, std::string_view volume_path,
                        std::string_view dest);
bool paths_share_volume(std::string_view volume_path, std::string_view dest);
// The same for a volume already resolved (resolve_volume_source): whether
// bytes written under dest could land on its device.
bool source_shares_folder(platform::Storage& storage, const VolumeSource& source, std::string_view dest);

// Whether bytes written under dest could land anywhere on the disk
// device_path names.  True also when it cannot be decided.
bool path_on_device(platform::Storage& storage, std::string_view device_path, std::string_view dest);
bool path_on_device(std::string_view device_path, std::string_view dest);

// The recovery guard: with a lost volume, whether dest is on its disk;
// otherwise whether dest is on the volume resolve_command_source gave (the
// volume path is not resolved a second time: each resolution reads the
// block devices' facts from sysfs).
bool destination_on_source(const VolumeSource& source, const std::optional<LostVolumeRef>& lost,
                           std::string_view dest);

}  // namespace kd
