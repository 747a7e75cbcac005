// The whole disk as one source, beside its volumes: every byte of it (its
// partition table, every partition and the space between and after them).
// The back end reads a disk named by its device path as a whole; a deep
// scan carves it, an acquisition images it.
import type { DiskInfo, VolumeInfo } from "../bridge";

export function wholeDiskVolume(d: Pick<DiskInfo, "device_path" | "size_bytes" | "index">): VolumeInfo {
  return {
    volume_path: d.device_path,
    drive_letter: null,
    label: "",
    filesystem: "Unknown",
    size_bytes: d.size_bytes,
    free_bytes: 0,
    is_in_use: false,
    trim_enabled: null,
    disk_index: d.index,
    serial_number: null,
    cluster_size: null,
    whole_disk: true,
  };
}

// A disk's volumes, then the whole disk (unless a volume is the whole disk
// already: a file system written without a partition table).
export function withWholeDisk(d: DiskInfo, volumes: readonly VolumeInfo[] = d.volumes): VolumeInfo[] {
  if (d.volumes.some((v) => v.volume_path === d.device_path)) return [...volumes];
  return [...volumes, wholeDiskVolume(d)];
}
