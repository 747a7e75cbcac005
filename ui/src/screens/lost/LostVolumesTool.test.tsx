// The tool's page rules with a scripted back end: one scan at a time, what a
// Scan button hands on, a fresh table and search per disk, and a failure
// shown only in its own panel.  (The real back end is driven by the browser
// flow; a scan cannot be held running there long enough to look at it.)
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { useTransportForTests, type LostVolumeCandidate, type PartitionInfo } from "../../bridge";
import type { Transport } from "../../bridge/transport";
import { I18nProvider } from "../../frame/i18n";
import { ScanActivityContext } from "../../frame/scanActivity";
import { updateSettings } from "../../frame/settings";
import { LostVolumesTool } from "./LostVolumesTool";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const DISKS = [
  { device_path: "/dev/sdb", model: "USB stick", size_bytes: 64 << 20 },
  { device_path: "/dev/sdc", model: "", size_bytes: 32 << 20 },
];
const ROW: PartitionInfo = {
  index: 1,
  scheme: "Mbr",
  offset: 1048576,
  length: 10485760,
  typeCode: "0x0C",
  typeName: "FAT32 (LBA)",
  name: "",
  logical: false,
  filesystem: "Fat32",
};
const FOUND: LostVolumeCandidate = { offset: 11534336, kind: "Fat12", bytesPerSector: 512, sizeBytes: 4 << 20 };

type Answers = Record<string, (args: Record<string, unknown>) => unknown>;

function scriptedBackEnd(answers: Answers) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const t: Transport = {
    kind: "http",
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      const a = answers[cmd];
      if (!a) throw `Command ${cmd} not found`;
      return a(args);
    },
    onEvent: () => undefined,
    ready: async () => undefined,
  };
  useTransportForTests(t);
  return calls;
}

const settle = () => act(async () => new Promise((r) => setTimeout(r, 20)));

describe("the lost-volumes tool", () => {
  let host: HTMLDivElement;
  let root: Root;
  const onScan = vi.fn();

  const render = async (scanning: boolean) => {
    await act(async () =>
      root.render(
        <I18nProvider>
          <ScanActivityContext.Provider value={{ scanning }}>
            <LostVolumesTool onScan={onScan} />
          </ScanActivityContext.Provider>
        </I18nProvider>,
      ),
    );
    await settle();
  };
  const q = (id: string) => [...host.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`)];
  const click = async (el: HTMLElement) => {
    await act(async () => el.click());
    await settle();
  };
  const scanButtons = () => [...q("partition-row"), ...q("lost-volume-row")].map((r) => r.querySelector("button")!);

  beforeEach(() => {
    updateSettings({ language: "en" });
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    onScan.mockReset();
  });
  afterEach(async () => {
    await act(async () => root.unmount());
    host.remove();
  });

  it("hands on a partition row as an NTFS-shaped record and a found volume unchanged", async () => {
    scriptedBackEnd({ list_disks: () => DISKS, list_partitions: () => [ROW], find_lost_volumes: () => [FOUND] });
    await render(false);
    await click(q("lost-disk")[0]);
    await click(q("lost-find")[0]);
    expect(host.textContent).toContain("0x100000");
    expect(host.textContent).toContain("@ 0xB00000");
    const [rowScan, foundScan] = scanButtons();
    await click(rowScan);
    await click(foundScan);
    expect(onScan.mock.calls).toEqual([
      [{ offset: 1048576, kind: "Ntfs", bytesPerSector: 512, sizeBytes: 10485760 }, "/dev/sdb"],
      [FOUND, "/dev/sdb"],
    ]);
  });

  it("offers Scan only where a scan can run, and says where a boot sector claims more than its partition", async () => {
    const ext4: PartitionInfo = { ...ROW, index: 2, offset: 20 << 20, typeCode: "0x83", typeName: "Linux", filesystem: null, fsSizeBytes: null };
    const exfat: PartitionInfo = { ...ROW, index: 3, offset: 40 << 20, length: 40 << 20, typeCode: "0x07", filesystem: "ExFat", fsSizeBytes: 99 << 20 };
    const inTable: LostVolumeCandidate = { offset: 40 << 20, kind: "ExFat", bytesPerSector: 512, sizeBytes: 99 << 20, inPartitionTable: true };
    const fits: LostVolumeCandidate = { offset: ROW.offset, kind: "Fat32", bytesPerSector: 512, sizeBytes: ROW.length, inPartitionTable: true };
    scriptedBackEnd({ list_disks: () => DISKS, list_partitions: () => [ROW, ext4, exfat], find_lost_volumes: () => [fits, inTable, FOUND] });
    await render(false);
    await click(q("lost-disk")[0]);
    await click(q("lost-find")[0]);
    const rows = q("partition-row");
    const scans = rows.map((r) => r.querySelectorAll("button").length);
    expect(scans).toEqual([1, 0, 1]);
    expect(rows[1].querySelector('[data-testid="lost-no-scan"]')?.textContent).toBe("No scan");
    const claims = (el: HTMLElement) => el.querySelector('[data-testid="lost-claims-more"]')?.textContent ?? null;
    expect(rows.map(claims)).toEqual([null, null, "Its boot sector claims 99.0 MB, more than the partition’s 40.0 MB"]);
    const found = q("lost-volume-row");
    expect(found.map(claims)).toEqual([null, "Its boot sector claims 99.0 MB, more than the partition’s 40.0 MB", null]);
    expect(found.every((r) => r.querySelector("button") !== null)).toBe(true);

    // The exFAT row still scans (over its partition's length).
    await click(rows[2].querySelector("button")!);
    expect(onScan.mock.calls).toEqual([[{ offset: 40 << 20, kind: "Ntfs", bytesPerSector: 512, sizeBytes: 40 << 20 }, "/dev/sdb"]]);
  });

  it("offers a deep scan of the whole disk when the search finds nothing, and marks a volume found by its backup", async () => {
    let answer: LostVolumeCandidate[] = [];
    scriptedBackEnd({ list_disks: () => DISKS, list_partitions: () => [], find_lost_volumes: () => answer });
    await render(false);
    await click(q("lost-disk")[1]);
    await click(q("lost-find")[0]);
    expect(q("lost-none")[0].textContent).toContain("No lost volumes found on this disk.");
    await click(q("lost-deep-disk")[0]);
    expect(onScan).not.toHaveBeenCalled(); // a deep scan is confirmed first
    expect(document.querySelector('[data-testid="lost-deep-confirm"]')?.textContent).toContain("32.0 MB");
    await click(document.querySelector<HTMLElement>('[data-testid="lost-deep-confirm-start"]')!);
    expect(onScan.mock.calls).toEqual([
      [{ offset: 0, kind: "Unknown", bytesPerSector: 512, sizeBytes: 32 << 20 }, "/dev/sdc", true],
    ]);

    answer = [{ ...FOUND, kind: "Fat32", fromBackup: true }];
    await click(q("lost-find")[0]);
    expect(q("lost-none")).toHaveLength(0);
    expect(q("lost-from-backup")[0].textContent).toBe("found by its backup boot sector");
  });

  it("asks before a deep scan and hands the choice on", async () => {
    scriptedBackEnd({ list_disks: () => DISKS, list_partitions: () => [ROW], find_lost_volumes: () => [FOUND] });
    await render(false);
    await click(q("lost-disk")[0]);
    await click(q("lost-find")[0]);
    await click(q("lost-deep-toggle")[0]);
    await click(scanButtons()[1]);
    expect(onScan).not.toHaveBeenCalled();
    expect(document.querySelector('[data-testid="lost-deep-confirm"]')?.textContent).toContain("Start the deep scan?");
    await click(document.querySelector<HTMLElement>('[data-testid="lost-deep-confirm-start"]')!);
    expect(onScan.mock.calls).toEqual([[FOUND, "/dev/sdb", true]]);
  });

  it("refuses every Scan while a scan runs", async () => {
    scriptedBackEnd({ list_disks: () => DISKS, list_partitions: () => [ROW], find_lost_volumes: () => [FOUND] });
    await render(true);
    await click(q("lost-disk")[0]);
    await click(q("lost-find")[0]);
    const buttons = scanButtons();
    expect(buttons).toHaveLength(2);
    for (const b of buttons) {
      expect(b.disabled).toBe(true);
      await click(b);
    }
    expect(onScan).not.toHaveBeenCalled();
    await render(false); // the scan ended
    expect(scanButtons().every((b) => !b.disabled)).toBe(true);
  });

  it("makes the table and the search afresh for another disk", async () => {
    const calls = scriptedBackEnd({
      list_disks: () => DISKS,
      list_partitions: (a) => (a.devicePath === "/dev/sdb" ? [ROW] : []),
      find_lost_volumes: () => [FOUND],
    });
    await render(false);
    await click(q("lost-disk")[0]);
    await click(q("lost-find")[0]);
    expect(q("lost-volume-row")).toHaveLength(1);
    await click(q("lost-disk")[1]);
    expect(q("partition-row")).toHaveLength(0);
    expect(q("lost-volume-row")).toHaveLength(0);
    expect(host.textContent).toContain("No partition table found on this disk.");
    expect(calls.filter((c) => c.cmd === "list_partitions").map((c) => c.args.devicePath)).toEqual([
      "/dev/sdb",
      "/dev/sdc",
    ]);
  });

  it.each([
    ["the partition listing", { list_partitions: () => Promise.reject("unknown disk /dev/sdb") }, "partition-table"],
    ["the search", { find_lost_volumes: () => Promise.reject("ReadFile failed: EIO") }, "lost-volume-search"],
  ])("shows a failure of %s in its own panel only", async (_name, failing, panel) => {
    scriptedBackEnd({
      list_disks: () => DISKS,
      list_partitions: () => [ROW],
      find_lost_volumes: () => [],
      ...failing,
    });
    await render(false);
    await click(q("lost-disk")[0]);
    await click(q("lost-find")[0]);
    const alerts = [...host.querySelectorAll('[role="alert"]')];
    expect(alerts).toHaveLength(1);
    expect(alerts[0].closest(`[data-testid="${panel}"]`)).not.toBeNull();
    expect(q("lost-find")[0].hasAttribute("disabled")).toBe(false);
  });

  it("shows no disks, without a message, when the listing fails", async () => {
    scriptedBackEnd({ list_disks: () => Promise.reject("enumeration failed") });
    await render(false);
    expect(q("lost-disk")).toHaveLength(0);
    expect(host.querySelector('[role="alert"]')).toBeNull();
    expect(host.textContent).toContain("Choose a physical disk on the left");
  });
});
