// The lost-volumes tool: pick a physical disk, see its partition table and
// search it for volumes the table no longer lists; scan any of them, with a
// deep scan when chosen.
import { motion } from "framer-motion";
import { ChevronRight, HardDrive, Loader2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";

import { NO_MODEL } from "../../frame/entries";
import { formatBytes } from "../../frame/format";
import { useI18n } from "../../frame/i18n";
import { useScanActivity } from "../../frame/scanActivity";
import type { LostVolumesToolProps } from "../../frame/screenProps";
import { ToolPage } from "../../frame/ToolPage";
import type { LostVolumeCandidate, PartitionInfo } from "../../bridge";
import { disksOrNone, useDiskList } from "../../frame/useDiskList";
import { DeepScanConfirm } from "../select/DeepScanConfirm";
import { DeepScanOption } from "./DeepScanOption";
import { LostVolumeSearch } from "./LostVolumeSearch";
import { wholeDiskCandidate } from "./lostVolume";
import { PartitionTable } from "./PartitionTable";

export function LostVolumesTool({ onScan }: LostVolumesToolProps) {
  const { t } = useI18n();
  const { scanning } = useScanActivity(); // one scan at a time
  const disks = disksOrNone(useDiskList());
  const [chosen, setChosen] = useState<string | null>(null);
  const panels = useRef<HTMLDivElement>(null);

  // Once a disk is chosen, its partition table and the search come into
  // view (below the disk list in a narrow window), again as they fill in
  // during the first seconds.
  useEffect(() => {
    const el = panels.current;
    if (chosen === null || !el) return;
    const bring = () => {
      if (el.getBoundingClientRect().top > window.innerHeight * 0.5) el.scrollIntoView?.({ block: "start" });
    };
    const id = requestAnimationFrame(bring);
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(bring);
    ro?.observe(el);
    const stop = window.setTimeout(() => ro?.disconnect(), 2000);
    return () => {
      cancelAnimationFrame(id);
      ro?.disconnect();
      window.clearTimeout(stop);
    };
  }, [chosen]);
  const [deep, setDeep] = useState(false);
  // The chosen disk's partition table, as its panel loaded it: the search's
  // results are compared with it.
  const [partitions, setPartitions] = useState<PartitionInfo[] | null>(null);
  const [confirming, setConfirming] = useState<LostVolumeCandidate | null>(null);

  const scan = (c: LostVolumeCandidate) => {
    if (chosen === null || scanning) return;
    if (deep) setConfirming(c);
    else onScan(c, chosen);
  };
  // Nothing found: the whole disk, carved (a deep scan only).
  const deepScanDisk = () => {
    const d = disks?.find((x) => x.device_path === chosen);
    if (!d || scanning) return;
    setConfirming(wholeDiskCandidate(d));
  };
  const startDeep = () => {
    const c = confirming;
    setConfirming(null);
    if (c !== null && chosen !== null && !scanning) onScan(c, chosen, true);
  };

  return (
    <ToolPage title={t("lostVolumesTitle")} subtitle={t("lostPageSubtitle")}>
      <div className="grid grid-cols-1 items-start gap-6 xl:grid-cols-[minmax(220px,280px)_minmax(0,1fr)]" data-testid="lost-volumes-tool">
        <aside>
          <h2 className="mb-2 text-xs font-semibold uppercase tracking-wide text-surface-600">{t("lostPickDisk")}</h2>
          {disks === null ? (
            <p className="flex items-center gap-2 text-sm text-surface-600">
              <Loader2 className="h-4 w-4 animate-spin" />
              {t("loadingDisks")}
            </p>
          ) : (
            <ul className="grid grid-cols-[repeat(auto-fill,minmax(240px,1fr))] gap-2 xl:grid-cols-1">
              {disks.map((d) => {
                const on = d.device_path === chosen;
                return (
                  <li key={d.device_path}>
                    <motion.button
                      type="button"
                      whileTap={{ scale: 0.985 }}
                      onClick={() => setChosen(d.device_path)}
                      aria-pressed={on}
                      data-testid="lost-disk"
                      data-device={d.device_path}
                      className={`flex w-full items-center gap-3 rounded-xl border bg-surface-0 px-3 py-2.5 text-left shadow-sm transition-colors ${
                        on
                          ? "border-accent-500 ring-2 ring-accent-400/30"
                          : "border-surface-200 hover:border-surface-300 hover:bg-surface-50"
                      }`}
                    >
                      <span
                        className={`flex h-9 w-9 shrink-0 items-center justify-center rounded-lg ${
                          on ? "bg-accent-50 text-accent-600" : "bg-surface-100 text-surface-600"
                        }`}
                      >
                        <HardDrive className="h-5 w-5" strokeWidth={1.75} />
                      </span>
                      <span className="min-w-0 flex-1">
                        <span className="block truncate text-sm font-medium text-surface-900">
                          {d.model === NO_MODEL ? t("unknownDisk") : d.model || d.device_path}
                        </span>
                        <span className="block truncate text-xs text-surface-600">
                          {formatBytes(d.size_bytes)} · <span className="kd-name font-mono">{d.device_path}</span>
                        </span>
                      </span>
                      <ChevronRight className={`h-4 w-4 shrink-0 ${on ? "text-accent-600" : "text-surface-400"}`} />
                    </motion.button>
                  </li>
                );
              })}
            </ul>
          )}
        </aside>
        <div className="min-w-0 scroll-mt-4 space-y-5" ref={panels} data-testid="lost-panels">
          {chosen === null ? (
            <div className="flex h-48 items-center justify-center rounded-xl border border-dashed border-surface-300 px-6 text-center text-sm text-surface-600">
              {t("lostPickFirst")}
            </div>
          ) : (
            <>
              <DeepScanOption deep={deep} onChange={setDeep} disabled={scanning} />
              <PartitionTable key={`p:${chosen}`} devicePath={chosen} onScan={scan} scanDisabled={scanning} deep={deep} onRows={setPartitions} />
              <LostVolumeSearch
                key={`l:${chosen}`}
                devicePath={chosen}
                onScan={scan}
                scanDisabled={scanning}
                onDeepScanDisk={deepScanDisk}
                deep={deep}
                partitions={partitions}
              />
            </>
          )}
        </div>
      </div>
      <DeepScanConfirm
        open={confirming !== null}
        sizeBytes={confirming?.sizeBytes ?? 0}
        disabled={scanning}
        onCancel={() => setConfirming(null)}
        onStart={startDeep}
        testId="lost-deep-confirm"
      />
    </ToolPage>
  );
}
