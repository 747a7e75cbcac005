// The search of the whole disk for boot sectors the partition table no longer
// lists; it runs only on request and may be repeated.
import { motion } from "framer-motion";
import { AlertCircle, HardDrive, Loader2, ScanSearch, Search } from "lucide-react";
import { useEffect, useRef, useState } from "react";

import { invoke, listen, rejectionText, type LostVolumeCandidate, type PartitionInfo } from "../../bridge";
import { formatBytes, formatDuration } from "../../frame/format";
import { useI18n } from "../../frame/i18n";
import { fill } from "../../texts/screenTexts";
import { ProgressBar } from "../../ui/ProgressBar";
import { canScan, claimsMoreThan, hexOffset, kindLabel, progressPayload, searchFigures, type SearchSample } from "./lostVolume";
import { Badge } from "../../ui/Badge";
import { ClaimsMore, kindTone, NoScan, ScanButton, type PanelProps } from "./PartitionTable";

export interface LostVolumeSearchProps extends PanelProps {
  partitions: PartitionInfo[] | null;
  // A deep scan of the whole disk, offered when the search finds nothing.
  onDeepScanDisk: () => void;
}

export function LostVolumeSearch({ devicePath, onScan, scanDisabled, deep, partitions, onDeepScanDisk }: LostVolumeSearchProps) {
  const { t } = useI18n();
  const [found, setFound] = useState<LostVolumeCandidate[] | null>(null);
  const [searching, setSearching] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [samples, setSamples] = useState<{ first: SearchSample; last: SearchSample } | null>(null);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const search = async () => {
    setSearching(true);
    setError(null);
    setSamples(null);
    // Progress events of this search, listened to before it starts.
    const unlisten = await listen<unknown>("lost-volume-progress", (e) => {
      const p = progressPayload(e.payload);
      if (!p || !alive.current) return;
      const sample = { atMs: performance.now(), ...p };
      setSamples((s) => ({ first: s?.first ?? sample, last: sample }));
    }).catch(() => null);
    try {
      const r = await invoke("find_lost_volumes", { devicePath });
      if (alive.current) setFound(Array.isArray(r) ? r : []);
    } catch (err) {
      if (alive.current) setError(rejectionText(err));
    } finally {
      void unlisten?.();
      if (alive.current) setSearching(false);
    }
  };
  const figures = samples ? searchFigures(samples.first, samples.last) : null;

  // The outcome of a search comes into view (the window may be small).
  const outcome = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (found !== null || error !== null) outcome.current?.scrollIntoView?.({ block: "nearest" });
  }, [found, error]);

  return (
    <section className="rounded-xl border border-surface-200 bg-surface-0 shadow-sm" data-testid="lost-volume-search">
      <header className="flex items-start gap-3 border-b border-surface-150 px-4 py-3">
        <div className="min-w-0 flex-1">
          <h3 className="text-sm font-semibold">{t("lostVolumesTitle")}</h3>
          <p className="mt-0.5 text-xs leading-relaxed text-surface-600">{t("lostVolumesNote")}</p>
        </div>
        <motion.button
          type="button"
          whileTap={searching ? undefined : { scale: 0.97 }}
          disabled={searching}
          onClick={() => void search()}
          data-testid="lost-find"
          className="inline-flex shrink-0 items-center gap-2 rounded-lg bg-accent-500 px-3 py-1.5 text-sm font-medium text-white shadow-sm hover:bg-accent-600 disabled:cursor-wait disabled:opacity-70"
        >
          {searching ? <Loader2 className="h-4 w-4 animate-spin" /> : <Search className="h-4 w-4" />}
          {searching ? t("lostVolumesSearching") : t("lostVolumesFind")}
        </motion.button>
      </header>
      {searching && figures === null && (
        <div className="h-0.5 overflow-hidden bg-accent-50">
          <motion.div
            className="h-full w-1/3 bg-accent-500"
            animate={{ x: ["-100%", "300%"] }}
            transition={{ duration: 1.3, repeat: Infinity, ease: "easeInOut" }}
          />
        </div>
      )}
      {searching && figures !== null && (
        <div className="flex flex-col gap-1.5 border-b border-surface-150 px-4 py-2.5" data-testid="lost-progress">
          <ProgressBar percent={figures.percent} duration={0.1} height="h-1.5" label={t("lostVolumesSearching")} />
          <div className="flex flex-wrap items-center gap-x-4 gap-y-0.5 text-xs tabular-nums text-surface-600">
            <span data-testid="lost-progress-searched">
              {fill(t("lostSearched"), { done: formatBytes(figures.done), total: formatBytes(figures.total) })}
            </span>
            {figures.bytesPerSec !== null && (
              <span data-testid="lost-progress-rate">{fill(t("lostRate"), { rate: formatBytes(figures.bytesPerSec) })}</span>
            )}
            {figures.secondsLeft !== null && (
              <span data-testid="lost-progress-left">{fill(t("lostLeft"), { time: formatDuration(figures.secondsLeft) })}</span>
            )}
          </div>
        </div>
      )}
      <div ref={outcome} className="scroll-mb-4">
      {error !== null && (
        <p className="flex items-start gap-2 px-4 py-3 text-sm text-rose-600" role="alert">
          <AlertCircle className="mt-0.5 h-4 w-4 shrink-0" />
          <span className="break-words">{error}</span>
        </p>
      )}
      {found !== null && error === null && found.length === 0 && (
        <div className="flex flex-wrap items-center gap-x-4 gap-y-2 px-4 py-3" data-testid="lost-none">
          <p className="min-w-0 flex-1 text-sm text-surface-600">
            {t("lostVolumesNone")} {t("lostVolumesNoneDeep")}
          </p>
          <motion.button
            type="button"
            whileTap={scanDisabled ? undefined : { scale: 0.97 }}
            disabled={scanDisabled}
            onClick={onDeepScanDisk}
            data-testid="lost-deep-disk"
            className="inline-flex shrink-0 items-center gap-2 rounded-lg border border-accent-200 bg-accent-50 px-3 py-1.5 text-sm font-medium text-accent-700 hover:bg-accent-100 disabled:cursor-not-allowed disabled:opacity-60"
          >
            <ScanSearch className="h-4 w-4" />
            {t("lostVolumesDeepWholeDisk")}
          </motion.button>
        </div>
      )}
      {found !== null && found.length > 0 && (
        <ul className="divide-y divide-surface-150">
          {found.map((c) => {
            // The table's partition this volume starts, when it is one.
            const partition = c.inPartitionTable ? partitions?.find((p) => p.offset === c.offset) : undefined;
            return (
            <motion.li
              key={`${c.offset}:${c.kind}`}
              initial={{ opacity: 0, y: 4 }}
              animate={{ opacity: 1, y: 0 }}
              className="flex flex-wrap items-center gap-x-3 gap-y-1 px-4 py-2.5 text-sm"
              data-testid="lost-volume-row"
              data-offset={c.offset}
              data-lost={!c.inPartitionTable && (c.backupOf === null || c.backupOf === undefined)}
            >
              <HardDrive className="h-4 w-4 shrink-0 text-surface-400" strokeWidth={1.75} />
              <Badge tone={kindTone(c.kind)}>{kindLabel(c.kind)}</Badge>
              <span className="font-mono text-xs text-surface-600">@ {hexOffset(c.offset)}</span>
              {c.inPartitionTable === true && (
                <Badge tone="grey" className="font-medium" data-testid="lost-in-table">
                  {t("lostInTable")}
                </Badge>
              )}
              {c.fromBackup === true && (
                <Badge tone="amber" className="font-medium" data-testid="lost-from-backup">
                  {t("lostFromBackup")}
                </Badge>
              )}
              {typeof c.backupOf === "number" && (
                <Badge tone="grey" className="font-medium" data-testid="lost-backup-of">
                  {fill(t("lostBackupOf"), { offset: hexOffset(c.backupOf) })}
                </Badge>
              )}
              <span className="ml-auto tabular-nums text-surface-800">{formatBytes(c.sizeBytes)}</span>
              {canScan(c.kind, deep) ? (
                <ScanButton label={t("lostVolumesScan")} disabled={scanDisabled} onClick={() => onScan(c)} />
              ) : (
                <NoScan />
              )}
              {partition && (
                <span className="basis-full pl-7">
                  <ClaimsMore claimed={claimsMoreThan(c.sizeBytes, partition.length)} room={partition.length} />
                </span>
              )}
            </motion.li>
            );
          })}
        </ul>
      )}
      </div>
    </section>
  );
}
