// The choices of the source selection as pure functions of the screen state.
import { isSupportedFilesystem } from "../../frame/labels";
import { withWholeDisk } from "../../frame/wholeDisk";
import type { TextKey } from "../../texts";
import type { DiskInfo, VolumeInfo } from "../../bridge";

export interface Choice {
  chosenDisk: string | null; // device_path
  chosenVolume: string | null; // volume_path
  deep: boolean;
}

export const NO_CHOICE: Choice = { chosenDisk: null, chosenVolume: null, deep: false };

export const supportedVolumes = (d: DiskInfo): VolumeInfo[] => d.volumes.filter((v) => isSupportedFilesystem(v.filesystem));

// Every source a card offers: its volumes, then the whole disk.
export const sourceVolumes = (d: DiskInfo): VolumeInfo[] => withWholeDisk(d);

// A source where no file system the scanners read was recognised: only a
// deep scan, which carves files by their contents, can find files there.
export const carveOnly = (v: VolumeInfo): boolean => !isSupportedFilesystem(v.filesystem);

export const usedBytes = (v: Pick<VolumeInfo, "size_bytes" | "free_bytes">): number =>
  Math.max(0, v.size_bytes - v.free_bytes);

export const diskUsedBytes = (d: DiskInfo): number => d.volumes.reduce((sum, v) => sum + usedBytes(v), 0);

// Used over size as a whole percentage, at most 100, 0 for a size of 0.
export function usedPercent(used: number, size: number): number {
  if (!(size > 0)) return 0;
  return Math.round(Math.min(100, (used / size) * 100));
}

export function chooseDisk(d: DiskInfo): Choice {
  const supported = supportedVolumes(d);
  return { chosenDisk: d.device_path, chosenVolume: supported.length === 1 ? supported[0].volume_path : null, deep: false };
}

export function chooseVolume(d: DiskInfo, v: VolumeInfo): Choice {
  return { chosenDisk: d.device_path, chosenVolume: v.volume_path, deep: false };
}

export interface Derived {
  disk: DiskInfo | null;
  target: VolumeInfo | null;
  ready: boolean;
}

export function derive(disks: DiskInfo[] | null, c: Choice): Derived {
  const disk = disks?.find((d) => d.device_path === c.chosenDisk) ?? null;
  if (!disk) return { disk: null, target: null, ready: false };
  const target = effectiveVolume(disk, c);
  const ready = target !== null && (supportedVolumes(disk).length <= 1 || c.chosenVolume !== null);
  return { disk, target, ready };
}

// The card's effective source when it is chosen: the volume (or the whole
// disk) whose path was chosen, else its only supported volume.
export function effectiveVolume(d: DiskInfo, c: Choice): VolumeInfo | null {
  if (c.chosenDisk !== d.device_path) return null;
  const supported = supportedVolumes(d);
  return sourceVolumes(d).find((v) => v.volume_path === c.chosenVolume) ?? (supported.length === 1 ? supported[0] : null);
}

// Whether the card of disk d allows a deep scan: it is the chosen card and
// it has an effective source (a volume, recognised or not, or the whole
// disk: a deep scan carves what no file system names).
export function deepAllowed(d: DiskInfo, c: Choice): boolean {
  return effectiveVolume(d, c) !== null;
}

// Whether the card's effective source is one only a deep scan can read.
export function carveOnlyChoice(d: DiskInfo, c: Choice): boolean {
  const v = effectiveVolume(d, c);
  return v !== null && carveOnly(v);
}

// The disk handed on: the chosen disk with its target volume alone.
export function reducedDisk(d: DiskInfo, target: VolumeInfo): DiskInfo {
  return { ...d, volumes: [target] };
}

export function sourceNoticeKey(disk: DiskInfo, target: VolumeInfo): { key: TextKey; warn: boolean } {
  const trim = target.trim_enabled === true;
  if (disk.is_system_disk && trim) return { key: "sourceNoticeSystemTrim", warn: true };
  if (disk.is_system_disk) return { key: "sourceNoticeSystem", warn: true };
  if (trim) return { key: "sourceNoticeTrim", warn: true };
  return { key: "scanReadOnlyNote", warn: false };
}
