// The second step: runs the scan of the chosen volume, follows its events,
// and hands the found entries on when it finishes.
import { motion } from "framer-motion";
import { Activity, CheckCircle2, Clock, Files, Gauge, HardDriveDownload, Search, Square } from "lucide-react";
import { useCallback, useEffect, useReducer, useRef, useState, type ReactNode } from "react";

import { invoke, listen, rejectionText, type ScanEntry, type ScanEvent } from "../../bridge";
import { scanTargetLabel, scanVolumePath } from "../../frame/entries";
import { formatBytes, formatCount, formatDecimal, formatDuration } from "../../frame/format";
import { useI18n } from "../../frame/i18n";
import type { ScanScreenProps } from "../../frame/screenProps";
import type { TextKey } from "../../texts";
import { fill } from "../../texts/screenTexts";
import { Button } from "../../ui/Button";
import { Notice } from "../../ui/Notice";
import { ProgressBar } from "../../ui/ProgressBar";
import { FoundTypesPanel } from "./FoundTypesPanel";
import { ScanMap } from "./ScanMap";
import { markFoundBySignature, newListedIndex } from "./signatureMarks";
import { CELL_FOUND, MAP_CELLS, markScanned, percentOf, percentText, phasePills, phaseSecondsLeft } from "./scanMath";

const RENDER_EVERY_MS = 100;

const PHASE_KEYS: Record<string, TextKey> = {
  mft: "scanPhaseMft",
  directory_index: "scanPhaseIndex",
  deep_scan: "scanPhaseDeep",
  cluster_search: "scanPhaseClusterSearch",
};

interface Counters {
  totalBytes: number;
  phase: string;
  scannedBytes: number;
  entriesFound: number;
  speed: number;
  unreadableBytes: number;
}

export function ScanScreen({ disk, lostVolume, deepScan, onFinished, onTerminal }: ScanScreenProps) {
  const { t, lang } = useI18n();
  const [counters, setCounters] = useState<Counters>({
    totalBytes: 0,
    phase: "mft",
    scannedBytes: 0,
    entriesFound: 0,
    speed: 0,
    unreadableBytes: 0,
  });
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState(false);
  const [stopping, setStopping] = useState(false);
  const [stopError, setStopError] = useState<string | null>(null);
  const [tick, rerender] = useReducer((n: number) => n + 1, 0);
  // The volume was read through the backup copy of its boot sector (its
  // phases' Started say so).
  const [bootBackup, setBootBackup] = useState(false);
  const bootBackupRef = useRef(false);

  const buffer = useRef<ScanEntry[]>([]);
  const listedIndex = useRef(newListedIndex());
  const cells = useRef(new Uint8Array(MAP_CELLS));
  const activeCell = useRef(-1);
  const totalRef = useRef(0);
  const lastRender = useRef(0);
  const stopRequested = useRef(false);
  const phaseStart = useRef(performance.now());
  const handlers = useRef({ onFinished, onTerminal });
  handlers.current = { onFinished, onTerminal };

  const throttled = useCallback((force = false) => {
    const now = performance.now();
    if (force || now - lastRender.current >= RENDER_EVERY_MS) {
      lastRender.current = now;
      rerender();
    }
  }, []);

  useEffect(() => {
    let alive = true;
    let unlisten: (() => Promise<void>) | null = null;
    const onEvent = (ev: ScanEvent) => {
      if (!alive || !ev || typeof ev !== "object") return;
      switch (ev.type) {
        case "Started":
          cells.current.fill(0);
          activeCell.current = -1;
          totalRef.current = ev.data.total_bytes;
          phaseStart.current = performance.now();
          if (ev.data.boot_sector_backup === true && !bootBackupRef.current) {
            bootBackupRef.current = true;
            setBootBackup(true);
          }
          setCounters((c) => ({ ...c, phase: ev.data.phase, scannedBytes: 0, speed: 0, totalBytes: ev.data.total_bytes }));
          break;
        case "Progress": {
          activeCell.current = markScanned(cells.current, ev.data.bytes_scanned, totalRef.current);
          setCounters((c) => ({
            ...c,
            scannedBytes: ev.data.bytes_scanned,
            entriesFound: ev.data.entries_found,
            speed: ev.data.mb_per_sec ?? 0,
            unreadableBytes: Math.max(c.unreadableBytes, ev.data.unreadable_bytes ?? 0),
          }));
          throttled();
          break;
        }
        case "EntryBatch":
          for (const e of ev.data) buffer.current.push(e);
          if (activeCell.current >= 0) cells.current[activeCell.current] = CELL_FOUND;
          throttled();
          break;
        case "FoundBySignature":
          markFoundBySignature(buffer.current, ev.data, listedIndex.current);
          throttled();
          break;
        case "Finished": {
          const unreadable = ev.data.unreadable_bytes ?? 0;
          setCounters((c) => ({ ...c, entriesFound: ev.data.entries_found, unreadableBytes: unreadable }));
          setDone(true);
          setStopping(false);
          setStopError(null);
          handlers.current.onTerminal();
          throttled(true);
          if (alive) handlers.current.onFinished(buffer.current, unreadable, stopRequested.current, { bootSectorBackup: bootBackupRef.current });
          break;
        }
        case "Error":
          setError(String(ev.data));
          setStopping(false);
          handlers.current.onTerminal();
          break;
      }
    };
    (async () => {
      try {
        unlisten = await listen<ScanEvent>("scan-event", (e) => onEvent(e.payload));
      } catch (err) {
        if (alive) {
          setError(rejectionText(err));
          handlers.current.onTerminal();
        }
        return;
      }
      if (!alive) {
        void unlisten();
        return;
      }
      const call = lostVolume
        ? invoke("scan_lost_volume", { volume: lostVolume, deepScan })
        : invoke("scan_disk", { volumePath: scanVolumePath(disk), deepScan });
      call.catch((err) => {
        if (!alive) return;
        setError(rejectionText(err));
        handlers.current.onTerminal();
      });
    })();
    return () => {
      alive = false;
      void unlisten?.();
    };
    // once per screen instance: a new scan gets a new screen
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const stop = () => {
    setStopping(true);
    stopRequested.current = true;
    setStopError(null);
    invoke("cancel_scan").catch(() => {
      stopRequested.current = false;
      setStopping(false);
      setStopError(t("scanCancelFailed"));
    });
  };

  const { totalBytes, phase, scannedBytes, entriesFound, speed, unreadableBytes } = counters;
  const failed = error !== null;
  const running = !done && !failed;
  const percent = percentOf(scannedBytes, totalBytes);
  const left = running ? phaseSecondsLeft(scannedBytes, totalBytes, (performance.now() - phaseStart.current) / 1000) : 0;
  const fs = disk.volumes[0]?.filesystem ?? "";
  const pills = phasePills(fs, deepScan, phase, done, {
    index: t("sourceIndex"),
    deep: t("deepMode"),
    filesystem: t("scanPhaseFilesystemShort"),
    clusterSearch: t("scanPhaseClusterSearchShort"),
  });
  const eta = done ? t("scanDone") : stopping ? t("scanStopping") : left > 0 ? formatDuration(left) : t("scanEtaWaiting");

  return (
    <div className="mx-auto flex min-h-[calc(100vh-56px)] w-full max-w-6xl flex-col gap-5" data-testid="scan-screen" data-state={done ? "done" : failed ? "failed" : stopping ? "stopping" : "running"}>
      <header className="flex flex-wrap items-start gap-x-4 gap-y-2">
        <div className="flex h-11 w-11 shrink-0 items-center justify-center rounded-2xl bg-accent-50 text-accent-600">
          <Search className="h-5 w-5" strokeWidth={1.9} />
        </div>
        <div className="min-w-[12rem] flex-1">
          <div className="text-[11px] font-semibold tracking-[0.12em] text-accent-600 uppercase">{t("scanScanning")}</div>
          <h1 className="kd-name font-mono text-[22px] [overflow-wrap:anywhere] font-semibold tracking-tight text-surface-900" data-testid="scan-target">
            {scanTargetLabel(disk)}
          </h1>
        </div>
        {running && (
          <div className="ml-auto flex flex-wrap items-center justify-end gap-x-4 gap-y-2">
            <span className="flex items-center gap-2 text-[13px] font-medium text-surface-600" data-testid="scan-phase-line">
              <motion.span
                className="h-1.5 w-1.5 shrink-0 rounded-full bg-accent-500"
                aria-hidden
                animate={{ opacity: [0.3, 1, 0.3] }}
                transition={{ duration: 1.6, repeat: Infinity, ease: "easeInOut" }}
              />
              {stopping ? t("scanStoppingHint") : t(PHASE_KEYS[phase] ?? "scanPhaseFilesystem")}
            </span>
            <Button
              variant="secondary"
              onClick={stop}
              disabled={stopping}
              icon={<Square className="h-3.5 w-3.5 fill-current" />}
              data-testid="scan-stop"
            >
              {stopping ? t("scanStopping") : t("scanStop")}
            </Button>
          </div>
        )}
        {done && (
          <span className="flex items-center gap-1.5 text-[13px] font-medium text-emerald-600">
            <CheckCircle2 className="h-4 w-4" />
            {t("scanDone")}
          </span>
        )}
      </header>

      <div className="flex items-center gap-2" role="list" aria-label={t("scanPhases")} data-testid="scan-phases">
        {pills.map((p, i) => (
          <div key={p.label} className="flex items-center gap-2" role="listitem">
            {i > 0 && <span className="text-surface-400" aria-hidden>→</span>}
            <span
              data-state={p.state}
              className={`inline-flex h-7 items-center gap-1.5 rounded-full px-3 text-[12.5px] font-medium ${
                p.state === "active"
                  ? "bg-accent-500 text-white shadow-sm"
                  : p.state === "done"
                    ? "bg-emerald-500/12 text-emerald-700 dark-tone:text-emerald-300"
                    : "bg-surface-100 text-surface-400"
              }`}
            >
              {p.state === "done" && <CheckCircle2 className="h-3.5 w-3.5" />}
              {p.state === "active" && <Activity className="h-3.5 w-3.5" />}
              {p.label}
            </span>
          </div>
        ))}
      </div>

      {bootBackup && (
        <Notice tone="amber" testId="scan-boot-backup">
          {t("bootSectorBackup")}
        </Notice>
      )}
      {error && (
        <Notice tone="red" testId="scan-error">
          {error}
        </Notice>
      )}
      {unreadableBytes > 0 && (
        <Notice tone="amber" role="status" testId="scan-unreadable">
          {fill(t("scanUnreadable"), { bytes: formatBytes(unreadableBytes) })}
        </Notice>
      )}
      {stopError && (
        <Notice tone="amber" role="status" testId="scan-stop-error">
          {stopError}
        </Notice>
      )}

      <div className="grid grid-cols-4 gap-3">
        <Counter icon={<Gauge className="h-4 w-4" />} label={t("scanSpeed")} value={`${formatDecimal(speed, 1)} MB/s`} testId="counter-speed" />
        <Counter icon={<HardDriveDownload className="h-4 w-4" />} label={t("scanScanned")} value={formatBytes(scannedBytes)} testId="counter-scanned" />
        <Counter icon={<Clock className="h-4 w-4" />} label={t("scanEtaPhase")} value={eta} testId="counter-eta" />
        <Counter
          icon={<Files className="h-4 w-4" />}
          label={t("scanCandidates")}
          value={formatCount(entriesFound, lang)}
          testId="counter-candidates"
          accent
        />
      </div>

      <div className="card flex items-center gap-4 px-5 py-4">
        <div className="flex-1">
          <ProgressBar percent={percent} minVisible={0.5} duration={0.2} height="h-2.5" striped={running} tone={done ? "green" : "accent"} />
        </div>
        <span className="w-14 text-right text-[15px] font-semibold tabular-nums text-surface-900" data-testid="scan-percent">
          {percentText(percent)}%
        </span>
      </div>

      <div className="grid flex-1 grid-cols-1 gap-4 min-[1180px]:grid-cols-[minmax(0,4fr)_minmax(0,8fr)]">
        <section className="card flex min-h-[300px] flex-col gap-3 p-4">
          <div className="flex flex-wrap items-center justify-between gap-2">
            <h2 className="text-[13.5px] font-semibold text-surface-900">{t("scanDiskMap")}</h2>
            <div className="flex items-center gap-3 text-[11.5px] text-surface-600">
              <Legend colour="rgb(var(--surface-150))" label={t("scanLegendUnscanned")} />
              <Legend colour="rgb(var(--accent-100))" label={t("scanLegendClean")} />
              <Legend colour="rgb(var(--accent-500))" label={t("scanLegendFound")} />
            </div>
          </div>
          <div className="flex-1">
            <ScanMap cells={cells.current} active={activeCell.current} tick={tick} />
          </div>
        </section>
        <section className="card flex min-h-[300px] flex-col gap-3 p-4">
          <h2 className="text-[13.5px] font-semibold text-surface-900">{t("scanFoundTypes")}</h2>
          <FoundTypesPanel entries={buffer.current} count={buffer.current.length} />
        </section>
      </div>
    </div>
  );
}

function Legend({ colour, label }: { colour: string; label: string }) {
  return (
    <span className="flex items-center gap-1.5">
      <span className="h-2.5 w-2.5 rounded-sm ring-1 ring-surface-300/50 ring-inset" style={{ background: colour }} />
      {label}
    </span>
  );
}

function Counter({ icon, label, value, testId, accent }: { icon: ReactNode; label: string; value: string; testId: string; accent?: boolean }) {
  return (
    <div className="card px-4 py-3.5" data-testid={testId}>
      <div className="flex items-center gap-1.5 text-[12px] font-medium text-surface-600">
        <span className={accent ? "text-accent-500" : "text-surface-400"}>{icon}</span>
        {label}
      </div>
      <div className="mt-1 text-[20px] leading-tight [overflow-wrap:anywhere] font-semibold tracking-tight tabular-nums text-surface-900" data-value>
        {value}
      </div>
    </div>
  );
}
