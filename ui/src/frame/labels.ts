// Display labels of file systems, media and buses.
import type { TextKey } from "../texts";

export const SUPPORTED_FILESYSTEMS = ["Ntfs", "Fat16", "Fat32", "ExFat"] as const;

export function isSupportedFilesystem(fs: string): boolean {
  return (SUPPORTED_FILESYSTEMS as readonly string[]).includes(fs);
}

const FS_LABELS: Record<string, string> = {
  Ntfs: "NTFS",
  Fat16: "FAT12/16",
  Fat32: "FAT32",
  ExFat: "exFAT",
  Ext4: "EXT4",
  Apfs: "APFS",
  Unknown: "?",
};

export function filesystemLabel(fs: string | null | undefined): string {
  return (fs && FS_LABELS[fs]) || "?";
}

export type BadgeTone = "green" | "amber" | "violet" | "grey";

export function filesystemTone(fs: string | null | undefined): BadgeTone {
  if (fs === "Ntfs") return "green";
  if (fs === "Fat16" || fs === "Fat32") return "amber";
  if (fs === "ExFat") return "violet";
  return "grey";
}

const MEDIA_KEYS: Record<string, TextKey> = {
  Ssd: "mediaSsd",
  Hdd: "mediaHdd",
  Removable: "mediaRemovable",
  Unknown: "mediaUnknown",
};

export function mediaLabelKey(media: string): TextKey {
  return MEDIA_KEYS[media] ?? "mediaUnknown";
}

const BUS_LABELS: Record<string, string> = {
  Ata: "ATA",
  Atapi: "ATAPI",
  Sata: "SATA",
  Sas: "SAS",
  Scsi: "SCSI",
  Raid: "RAID",
  Usb: "USB",
  Nvme: "NVMe",
  Ieee1394: "IEEE 1394",
  Fibre: "Fibre Channel",
  Iscsi: "iSCSI",
  Ssa: "SSA",
  Sd: "SD",
  Mmc: "MMC",
  Virtual: "Virtual",
  FileBackedVirtual: "Virtual (file)",
  Spaces: "Storage Spaces",
  Scm: "SCM",
  Ufs: "UFS",
};

// The bus label; null for Unknown (shown as not available); another name as it is.
export function busLabel(bus: string | null | undefined): string | null {
  if (!bus || bus === "Unknown") return null;
  return BUS_LABELS[bus] ?? bus;
}
