// The recovery bar of the review step: select all or clear, save the
// selection (with the files under selected folders) or every filtered file
// into a chosen folder, ask before saving onto the scanned volume, follow
// the run's events, stop it, and show the outcome.
import { motion } from "framer-motion";
import { Download, OctagonX, Square, SquareCheck, X } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";

import { invoke, listen, rejectionText } from "../../bridge";
import type { LostVolumeRef, ScanEntry } from "../review/shared";
import { isSameVolumeRefusal, onScannedVolume, pickFolder } from "./destination";
import {
  allSelected as everyFilteredSelected,
  IDLE,
  onRecoveryEvent,
  outcomeText,
  requestItem,
  saveSets,
  startedRun,
  type RecoverRequest,
  type RunState,
} from "./recovery";
import { SameVolumeDialog } from "./SameVolumeDialog";

export interface RecoveryPanelProps {
  filtered: ScanEntry[];
  entries: ScanEntry[];
  selection: ReadonlySet<string>;
  onSelectAll: () => void;
  onClear: () => void;
  volumePath: string;
  lostVolume: LostVolumeRef | null;
  defaultDestDir: string;
  warnSameVolume: boolean;
}

interface Pending {
  folder: string;
  items: RecoverRequest[];
}

export function RecoveryPanel(p: RecoveryPanelProps) {
  const [run, setRun] = useState<RunState>(IDLE);
  const [pending, setPending] = useState<Pending | null>(null);
  const subscribed = useRef<Promise<unknown> | null>(null);

  useEffect(() => {
    let alive = true;
    let unlisten: (() => Promise<void>) | null = null;
    const sub = listen<unknown>("recovery-event", (e) => {
      if (alive) setRun((s) => onRecoveryEvent(s, e.payload));
    }).then((u) => {
      if (alive) unlisten = u;
      else void u();
    });
    subscribed.current = sub.catch(() => undefined);
    return () => {
      alive = false;
      void unlisten?.();
    };
  }, []);

  const filteredFiles = useMemo(() => p.filtered.filter((e) => !e.is_dir), [p.filtered]);
  const { selectedFolders, saveList } = useMemo(() => saveSets(p.entries, p.selection), [p.entries, p.selection]);
  const allSelected = useMemo(() => everyFilteredSelected(filteredFiles, saveList), [filteredFiles, saveList]);

  const start = async (folder: string, items: RecoverRequest[], confirmSameVolume: boolean) => {
    setRun(startedRun(items.length));
    await subscribed.current;
    try {
      await invoke("recover_files", {
        volumePath: p.volumePath,
        destDir: folder,
        files: items,
        confirmSameVolume,
        lostVolume: p.lostVolume,
      });
      setRun((s) => ({ ...s, running: false }));
    } catch (err) {
      if (!confirmSameVolume && isSameVolumeRefusal(err)) {
        // The back end found the folder on the scanned volume although the
        // check before did not (or the warning is off): ask now.
        setRun(IDLE);
        setPending({ folder, items });
        return;
      }
      setRun((s) => ({ ...s, running: false, error: rejectionText(err) }));
    }
  };

  const save = async (list: ScanEntry[]) => {
    if (list.length === 0 || run.running) return;
    const folder = await pickFolder("Choose a destination folder", p.defaultDestDir);
    if (!folder) return;
    const items = list.map(requestItem);
    if (await onScannedVolume(p.volumePath, folder, p.warnSameVolume)) {
      setPending({ folder, items });
      return;
    }
    await start(folder, items, false);
  };

  const stop = () => {
    invoke("cancel_recovery").catch(() => undefined);
  };

  const fmt = (n: number) => n.toLocaleString();
  const fraction = run.total > 0 ? Math.min(1, run.completed / run.total) : 0;
  const showBar = run.running || run.completed > 0;

  return (
    <section className="rounded-xl border border-surface-200 bg-surface-0 px-3 py-2.5 shadow-sm" data-testid="recovery-panel">
      <div className="flex flex-wrap items-center gap-2">
        <button
          type="button"
          onClick={allSelected ? p.onClear : p.onSelectAll}
          disabled={filteredFiles.length === 0}
          className="flex items-center gap-2 rounded-lg px-2.5 py-1.5 text-sm font-medium text-surface-800 transition hover:bg-surface-100 disabled:opacity-50"
          data-testid="select-all"
        >
          {allSelected ? <SquareCheck className="h-[18px] w-[18px] text-accent-600" /> : <Square className="h-[18px] w-[18px] text-surface-400" />}
          <span className="tabular-nums">{p.selection.size > 0 ? `${fmt(p.selection.size)} selected` : "Select all"}</span>
        </button>
        {p.selection.size > 0 && (
          <button
            type="button"
            onClick={p.onClear}
            className="flex items-center gap-1.5 rounded-lg px-2.5 py-1.5 text-sm text-surface-600 transition hover:bg-surface-100 hover:text-surface-900"
          >
            <X className="h-4 w-4" />
            Clear
          </button>
        )}
        <div className="ml-auto flex flex-wrap items-center gap-2">
          <motion.button
            type="button"
            whileTap={{ scale: 0.97 }}
            onClick={() => void save(saveList)}
            disabled={run.running || saveList.length === 0}
            className="flex items-center gap-1.5 rounded-lg bg-accent-600 px-3.5 py-1.5 text-sm font-semibold text-white shadow-sm transition hover:bg-accent-500 disabled:cursor-not-allowed disabled:opacity-50"
            data-testid="save-selected"
          >
            <Download className="h-4 w-4" />
            Save selected
            {selectedFolders.length > 0 && saveList.length > 0 && <span className="tabular-nums"> ({fmt(saveList.length)})</span>}
          </motion.button>
          <motion.button
            type="button"
            whileTap={{ scale: 0.97 }}
            onClick={() => void save(filteredFiles)}
            disabled={run.running || filteredFiles.length === 0}
            className="rounded-lg border border-surface-200 bg-surface-0 px-3 py-1.5 text-sm font-medium text-surface-800 transition hover:bg-surface-100 disabled:cursor-not-allowed disabled:opacity-50"
          >
            Save all ({fmt(filteredFiles.length)})
          </motion.button>
          {run.running && (
            <motion.button
              type="button"
              whileTap={{ scale: 0.97 }}
              onClick={stop}
              className="flex items-center gap-1.5 rounded-lg border border-rose-400/50 bg-rose-500/10 px-3 py-1.5 text-sm font-medium text-rose-700 transition hover:bg-rose-500/15"
            >
              <OctagonX className="h-4 w-4" />
              Stop
            </motion.button>
          )}
        </div>
      </div>
      {run.error && (
        <p className="mt-2 rounded-lg bg-rose-500/10 px-3 py-2 text-sm text-rose-600" role="alert" data-testid="recovery-error">
          {run.error}
        </p>
      )}
      {showBar && (
        <div className="mt-2 flex items-center gap-3 px-1" data-testid="recovery-progress">
          <div className="h-1.5 flex-1 overflow-hidden rounded-full bg-surface-150">
            <motion.div
              className={`h-full rounded-full ${run.running ? "bg-accent-500" : "bg-emerald-500"}`}
              initial={false}
              animate={{ width: `${fraction * 100}%` }}
              transition={{ duration: 0.15, ease: "linear" }}
            />
          </div>
          <span className="shrink-0 text-xs font-medium tabular-nums text-surface-700" data-testid="recovery-status">
            {run.running ? `${fmt(run.completed)}/${fmt(run.total)}` : outcomeText(run)}
          </span>
        </div>
      )}
      {pending && (
        <SameVolumeDialog
          folder={pending.folder}
          onCancel={() => setPending(null)}
          onProceed={() => {
            const { folder, items } = pending;
            setPending(null);
            void start(folder, items, true);
          }}
        />
      )}
    </section>
  );
}
