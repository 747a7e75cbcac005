import { beforeEach, describe, expect, it } from "vitest";

import { entryKey, scanVolumePath } from "./entries";
import { chooseLanguage } from "./i18n";
import { busLabel, filesystemLabel } from "./labels";
import {
  DEFAULT_SETTINGS,
  getSettings,
  parseStoredSettings,
  reloadSettingsForTests,
  SETTINGS_KEY,
  subscribeSettings,
  updateSettings,
} from "./settings";
import type { DiskInfo, VolumeInfo } from "../bridge";

const volume = (over: Partial<VolumeInfo>): VolumeInfo => ({
  volume_path: "/dev/sdb1",
  drive_letter: null,
  label: "",
  filesystem: "Ntfs",
  size_bytes: 0,
  free_bytes: 0,
  is_in_use: false,
  trim_enabled: null,
  disk_index: 0,
  serial_number: null,
  cluster_size: null,
  ...over,
});
const disk = (volumes: VolumeInfo[]): DiskInfo => ({
  device_path: "/dev/sdb",
  index: 0,
  model: "Disk",
  size_bytes: 0,
  media_type: "Ssd",
  is_system_disk: false,
  volumes,
  serial: null,
  firmware: null,
  bus: "Usb",
  logical_sector_size: 512,
  physical_sector_size: 4096,
});

describe("scanVolumePath", () => {
  it.each([
    ["a mount point", [volume({ drive_letter: "/media/usb" })], "/media/usb"],
    ["a drive letter", [volume({ drive_letter: "E:" })], "E:\\"],
    ["a drive letter with its backslash", [volume({ drive_letter: "E:\\" })], "E:\\"],
    ["no letter: the volume path", [volume({ drive_letter: null })], "/dev/sdb1"],
    ["an empty letter: the volume path", [volume({ drive_letter: "" })], "/dev/sdb1"],
    ["no volume: the device path", [], "/dev/sdb"],
    ["only the first volume counts", [volume({ volume_path: "/dev/sdb2" }), volume({ drive_letter: "/x" })], "/dev/sdb2"],
  ])("%s", (_case, volumes, path) => {
    expect(scanVolumePath(disk(volumes))).toBe(path);
  });

  it("is empty while no disk is chosen", () => {
    expect(scanVolumePath(null)).toBe("");
  });
});

describe("entryKey and labels", () => {
  it("joins source, record number, path and name", () => {
    expect(entryKey({ source: "NtfsMft", record_number: 42, path: "\\Users\\a.txt", name: "a.txt" })).toBe(
      "NtfsMft:42:\\Users\\a.txt:a.txt",
    );
  });

  it.each([
    ["Ntfs", "NTFS"],
    ["Fat16", "FAT12/16"],
    ["ExFat", "exFAT"],
    ["Unknown", "?"],
    ["Weird", "?"],
  ])("file system %s reads %s", (fs, label) => {
    expect(filesystemLabel(fs)).toBe(label);
  });

  it.each([
    ["FileBackedVirtual", "Virtual (file)"],
    ["Nvme", "NVMe"],
    ["Unknown", null],
    ["NewBus", "NewBus"],
  ])("bus %s reads %s", (bus, label) => {
    expect(busLabel(bus)).toBe(label);
  });
});

describe("language choice", () => {
  it.each([
    [null, "it-CH", "it"],
    [null, "IT", "it"],
    [null, "fr-FR", "en"],
    [null, undefined, "en"],
    ["en", "it-IT", "en"],
    ["it", "en-US", "it"],
  ])("stored %s with system %s gives %s", (stored, system, lang) => {
    expect(chooseLanguage(stored, system)).toBe(lang);
  });
});

describe("settings store", () => {
  beforeEach(() => {
    localStorage.clear();
    reloadSettingsForTests();
  });

  it.each([
    ["nothing stored", null, DEFAULT_SETTINGS],
    ["not JSON", "{theme:", DEFAULT_SETTINGS],
    ["an array", "[1,2]", DEFAULT_SETTINGS],
    ["null", "null", DEFAULT_SETTINGS],
    ["missing keys", '{"theme":"dark"}', { ...DEFAULT_SETTINGS, theme: "dark" }],
    ["unknown keys", '{"future":{"a":1},"onboarded":true}', { ...DEFAULT_SETTINGS, onboarded: true, future: { a: 1 } }],
  ])("reads %s", (_case, text, expected) => {
    expect(parseStoredSettings(text)).toEqual(expected);
  });

  it("merges an update, writes the whole record with unknown keys and tells subscribers", () => {
    localStorage.setItem(SETTINGS_KEY, '{"future":7,"theme":"midnight"}');
    reloadSettingsForTests();
    const seen: unknown[] = [];
    const stop = subscribeSettings((s) => seen.push(s.language));
    updateSettings({ language: "it" });
    stop();
    updateSettings({ onboarded: true });
    expect(seen).toEqual(["it"]);
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!)).toEqual({
      ...DEFAULT_SETTINGS,
      future: 7,
      theme: "midnight",
      language: "it",
      onboarded: true,
    });
  });

  it("keeps the change in memory when the write fails", () => {
    const original = Storage.prototype.setItem;
    Storage.prototype.setItem = () => {
      throw new Error("quota");
    };
    try {
      updateSettings({ theme: "dark" });
    } finally {
      Storage.prototype.setItem = original;
    }
    expect(getSettings().theme).toBe("dark");
  });
});
