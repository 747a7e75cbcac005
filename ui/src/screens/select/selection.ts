// The choices of the source selection as pure functions of the screen state.
import { isSupportedFilesystem } from "../../frame/labels";
import type { TextKey } from "../../texts";
import type { DiskInfo, VolumeInfo } from "../../bridge";

export interface Choice {
  chosenDisk: string | null; // device_path
  chosenVolume: string | null; // volume_path
  deep: boolean;
}

export const NO_CHOICE: Choice = { chosenDisk: null, chosenVolume: null, deep: false };

export const supportedVolumes = (d: DiskInfo): VolumeInfo[] => d.volumes.filter((v) => isSupportedFilesystem(v.filesystem));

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
  const supported = supportedVolumes(disk);
  const target =
    supported.find((v) => v.volume_path === c.chosenVolume) ?? (supported.length === 1 ? supported[0] : null);
  const ready = target !== null && (supported.length <= 1 || c.chosenVolume !== null);
  return { disk, target, ready };
}

// Whether the card of disk d allows a deep scan: it is the chosen card and
// its effective volume is supported.
export function deepAllowed(d: DiskInfo, c: Choice): boolean {
  if (c.chosenDisk !== d.device_path) return false;
  const supported = supportedVolumes(d);
  const effective = d.volumes.find((v) => v.volume_path === c.chosenVolume) ?? (supported.length === 1 ? supported[0] : null);
  return effective !== null && isSupportedFilesystem(effective.filesystem);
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
