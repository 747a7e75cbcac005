// The recovery bar of the review step: select all or clear, save the
// selection (with the files under selected folders) or every filtered file
// into a chosen folder, ask before saving onto the scanned volume, follow
// the run's events, stop it, and show the outcome.
import { Download, FolderOpen, OctagonX, Square, SquareCheck, X } from "lucide-react";
import { memo, useEffect, useMemo, useRef, useState } from "react";

import { invoke, listen, openPath, rejectionText, type LostVolumeRef, type RecoverRequest, type ScanEntry } from "../../bridge";
import { fileCount, filesOf, shownPath, type EntryKey } from "../../frame/entries";
import { formatCount } from "../../frame/format";
import { useI18n } from "../../frame/i18n";
import { Button } from "../../ui/Button";
import { ProgressBar } from "../../ui/ProgressBar";
import { isSameVolumeRefusal, onScannedVolume, pickFolder } from "./destination";
import {
  allSelected as everyFilteredSelected,
  IDLE,
  onRecoveryEvent,
  outcomeText,
  outcomeTone,
  requestItem,
  saveSets,
  startedRun,
  type FileNote,
  type NoteList,
  type RunState,
} from "./recovery";
import { SameVolumeDialog } from "./SameVolumeDialog";
import { fill } from "../../texts/screenTexts";
import { formatBytes } from "../../frame/format";

// The finished run as a bar: the saved part green, the failed part red.
function OutcomeBar({ run, label }: { run: RunState; label: string }) {
  const total = Math.max(1, run.succeeded + run.failed, run.total);
  const saved = (run.succeeded / total) * 100;
  const failed = (run.failed / total) * 100;
  return (
    <div
      className="flex h-1.5 w-full overflow-hidden rounded-full bg-surface-100"
      role="meter"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(saved)}
      data-testid="recovery-outcome-bar"
    >
      <div className="h-full bg-emerald-500" style={{ width: `${saved}%` }} />
      <div className="h-full bg-rose-500" style={{ width: `${failed}%` }} data-testid="recovery-failed-part" />
    </div>
  );
}

const NOTES_SHOWN = 200;

// Each failed file with the back end's reason, each file saved under another
// name than the one asked for or with a first letter that is not known, and
// each saved file with a remark (cut short, write-ahead log replayed).
function OutcomeNotes({ run }: { run: RunState }) {
  const { t, lang } = useI18n();
  const line = (n: FileNote) => {
    const parts: string[] = [];
    if (n.error) parts.push(n.error);
    if (n.unreadableBytes !== undefined) parts.push(fill(t("recUnreadable"), { bytes: formatBytes(n.unreadableBytes) }));
    if (n.incompleteName) parts.push(fill(t("recIncomplete"), { name: shownPath(n.incompleteName) }));
    if (n.cutShort)
      parts.push(
        fill(t("recCutShort"), {
          bytes: formatBytes(n.cutShort.bytes),
          size: n.cutShort.size === null ? "?" : formatBytes(n.cutShort.size),
        }),
      );
    if (n.walKeptAs !== undefined) parts.push(fill(t("recWalReplayed"), { name: shownPath(n.walKeptAs) }));
    return parts.join(" · ");
  };
  const group = (title: string, list: NoteList, tone: "red" | "amber", testId: string, why: (n: FileNote) => string) =>
    list.count > 0 && (
      <div data-testid={testId}>
        <h4 className={`text-xs font-semibold ${tone === "red" ? "text-rose-700" : "text-amber-700"}`}>
          {title} <span className="tabular-nums">({formatCount(list.count, lang)})</span>
        </h4>
        <ul className="mt-1 max-h-40 space-y-0.5 overflow-y-auto pr-1">
          {list.notes.slice(0, NOTES_SHOWN).map((n, i) => (
            <li key={`${n.record_number}:${i}`} className="text-xs text-surface-700" data-testid="recovery-note" data-name={n.name}>
              <span className="kd-name font-medium text-surface-900 [overflow-wrap:anywhere]">{n.name ? shownPath(n.name) : t("unnamed")}</span>
              <span className="text-surface-600"> — </span>
              <span className="[overflow-wrap:anywhere]" data-testid="recovery-note-reason">{why(n)}</span>
            </li>
          ))}
          {list.count > NOTES_SHOWN && (
            <li className="text-xs text-surface-600">{fill(t("recMoreNotes"), { count: formatCount(list.count - NOTES_SHOWN, lang) })}</li>
          )}
        </ul>
      </div>
    );
  return (
    <div className="mt-2 flex flex-col gap-2 rounded-lg border border-surface-200 bg-surface-50 px-3 py-2" data-testid="recovery-notes">
      {group(t("recFailedTitle"), run.failures, "red", "recovery-failures", line)}
      {group(t("recRenamedTitle"), run.renamed, "amber", "recovery-renamed", (n) =>
        fill(t("recRenamedAs"), { name: n.requestedName ?? "" }),
      )}
      {group(t("recGuessedTitle"), run.guessed, "amber", "recovery-guessed", () => t("recGuessed"))}
      {group(t("recMarkedTitle"), run.remarks, "amber", "recovery-remarks", line)}
    </div>
  );
}

// Where the run saves (and, once it has ended, saved) its files, with a
// button that shows the folder in the desktop's file manager.
function DestinationLine({ run }: { run: RunState }) {
  const { t } = useI18n();
  const [openError, setOpenError] = useState<string | null>(null);
  if (!run.folder) return null;
  const open = () => {
    setOpenError(null);
    openPath(run.folder ?? "").catch((err) => setOpenError(fill(t("recOpenFolderFailed"), { reason: rejectionText(err) })));
  };
  // The folder's path stands where the text's placeholder is, in either language.
  const key = run.running ? "recSavingTo" : run.succeeded > 0 ? "recSavedIn" : "recDestination";
  const [before, after = ""] = t(key).split("{folder}");
  return (
    <div className="mt-2 flex flex-wrap items-center gap-2 px-1 text-xs text-surface-700" data-testid="recovery-destination">
      <FolderOpen className="h-4 w-4 shrink-0 text-surface-500" aria-hidden="true" />
      <span className="min-w-0 [overflow-wrap:anywhere]">
        {before}
        <span className="kd-name font-medium text-surface-900" data-testid="recovery-destination-path">
          {run.folder}
        </span>
        {after}
      </span>
      {!run.running && (
        <Button size="sm" variant="ghost" onClick={open} icon={<FolderOpen className="h-4 w-4" />} data-testid="open-destination">
          {t("recOpenFolder")}
        </Button>
      )}
      {openError && (
        <span className="basis-full text-rose-600" role="alert" data-testid="open-destination-error">
          {openError}
        </span>
      )}
    </div>
  );
}

export interface RecoveryPanelProps {
  filtered: ScanEntry[];
  entries: ScanEntry[];
  selection: ReadonlySet<EntryKey>;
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

// Memoised: typing in the review's search field re-renders the review at
// once, while this bar only changes once the list it saves from does.
export const RecoveryPanel = memo(function RecoveryPanel(p: RecoveryPanelProps) {
  const { t, lang } = useI18n();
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

  // The filtered files are counted by the filter; the list of them is made
  // only where it is needed (every one selected, or "save all").
  const filteredCount = fileCount(p.filtered);
  const { selectedFolders, saveList } = useMemo(() => saveSets(p.entries, p.selection), [p.entries, p.selection]);
  const allSelected = useMemo(
    () => filteredCount > 0 && saveList.length >= filteredCount && everyFilteredSelected(filesOf(p.filtered), saveList),
    [p.filtered, filteredCount, saveList],
  );

  const start = async (folder: string, items: RecoverRequest[], confirmSameVolume: boolean) => {
    setRun(startedRun(items.length, folder));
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
    const folder = await pickFolder(t("recChooseFolder"), p.defaultDestDir);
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

  const fmt = (n: number) => formatCount(n, lang);
  const fraction = run.total > 0 ? Math.min(1, run.completed / run.total) : 0;
  const showBar = run.running || run.completed > 0;

  return (
    <section className="card px-3 py-2.5" data-testid="recovery-panel">
      <div className="flex flex-wrap items-center gap-2">
        <Button
          variant="ghost"
          size="sm"
          onClick={allSelected ? p.onClear : p.onSelectAll}
          disabled={filteredCount === 0}
          icon={
            allSelected ? (
              <SquareCheck className="h-[18px] w-[18px] text-accent-500" />
            ) : (
              <Square className="h-[18px] w-[18px] text-surface-400" />
            )
          }
          aria-pressed={allSelected}
          data-testid="select-all"
        >
          <span className="tabular-nums">{p.selection.size > 0 ? fill(t("recSelected"), { count: fmt(p.selection.size) }) : t("recSelectAll")}</span>
        </Button>
        {p.selection.size > 0 && (
          <Button variant="ghost" size="sm" onClick={p.onClear} icon={<X className="h-4 w-4" />} data-testid="clear-selection">
            {t("recClear")}
          </Button>
        )}
        <div className="ml-auto flex flex-wrap items-center gap-2">
          <Button
            variant="primary"
            size="sm"
            onClick={() => void save(saveList)}
            disabled={run.running || saveList.length === 0}
            icon={<Download className="h-4 w-4" />}
            data-testid="save-selected"
          >
            {t("recSaveSelected")}
            {selectedFolders.length > 0 && saveList.length > 0 && <span className="tabular-nums">{` (${fmt(saveList.length)})`}</span>}
          </Button>
          <Button
            size="sm"
            onClick={() => void save(filesOf(p.filtered))}
            disabled={run.running || filteredCount === 0}
            data-testid="save-all"
          >
            <span className="tabular-nums">{fill(t("recSaveAll"), { count: fmt(filteredCount) })}</span>
          </Button>
          {run.running && (
            <Button
              size="sm"
              onClick={stop}
              icon={<OctagonX className="h-4 w-4 text-rose-500" />}
              className="text-rose-600"
              data-testid="stop-recovery"
            >
              {t("recStop")}
            </Button>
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
          <div className="flex-1">
            {run.running ? (
              <ProgressBar percent={fraction * 100} duration={0.15} height="h-1.5" tone="accent" label={t("recProgress")} />
            ) : (
              <OutcomeBar run={run} label={t("recProgress")} />
            )}
          </div>
          <span
            className="shrink-0 text-xs font-medium tabular-nums text-surface-700"
            data-testid="recovery-status"
            data-state={run.running ? "running" : "done"}
            data-tone={run.running ? undefined : outcomeTone(run)}
          >
            {run.running ? `${fmt(run.completed)}/${fmt(run.total)}` : outcomeText(run, lang)}
          </span>
        </div>
      )}
      <DestinationLine run={run} />
      {!run.running && run.failures.count + run.renamed.count + run.guessed.count + run.remarks.count > 0 && (
        <OutcomeNotes run={run} />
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
});
