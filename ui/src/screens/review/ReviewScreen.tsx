// The review step: what the scan found by where it came from, the filters,
// the recovery bar and the virtualised list of entries.
import { motion } from "framer-motion";
import { AlertTriangle, CircleStop, Info, ScanSearch, ShieldCheck, Sparkles } from "lucide-react";
import { useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";

import { entryKey, type EntryKey } from "../../frame/entries";
import { formatBytes, formatCount } from "../../frame/format";
import { useI18n } from "../../frame/i18n";
import { useScanActivity } from "../../frame/scanActivity";
import { EMPTY_FILTERS, type ReviewScreenProps } from "../../frame/screenProps";
import { useSettings } from "../../frame/settings";
import type { ScanEntry } from "../../bridge";
import { RecoveryPanel } from "../recovery/RecoveryPanel";
import { FileList } from "./FileList";
import { ExistingFilesNote } from "./ExistingFilesNote";
import { buildReviewIndex, countText, filterEntries, isUnfiltered } from "./filter";
import { FilterBar } from "./FilterBar";
import { sortEntries } from "./sort";
import { StreamsDialog } from "./StreamsDialog";
import { fill } from "../../texts/screenTexts";

function CountChip({ label, value, muted, testId }: { label: string; value: string; muted?: boolean; testId?: string }) {
  return (
    <span
      data-testid={testId}
      className={`inline-flex items-center gap-1.5 rounded-full border px-2.5 py-0.5 text-xs ${
        muted ? "border-surface-200 bg-surface-50 text-surface-400" : "border-surface-200 bg-surface-0 text-surface-700"
      }`}
    >
      <span className="font-semibold tabular-nums">{value}</span>
      {label}
    </span>
  );
}

export function ReviewScreen(p: ReviewScreenProps) {
  const { t, lang } = useI18n();
  const { settings } = useSettings();
  const { scanning } = useScanActivity();
  const fmt = (n: number) => formatCount(n, lang);
  const ix = useMemo(() => buildReviewIndex(p.entries), [p.entries]);
  const { debouncedQuery } = p;
  const { kind, minSizeMb, maxSizeMb, fromDate, toDate } = p.filters;
  const filtered = useMemo(
    () => filterEntries(ix, { query: debouncedQuery, kind, minSizeMb, maxSizeMb, fromDate, toDate }),
    [ix, debouncedQuery, kind, minSizeMb, maxSizeMb, fromDate, toDate],
  );
  // The list in the chosen order (the filter's own order without one).
  const { sort, onSortChange } = p;
  const shown = useMemo(() => sortEntries(ix, filtered, sort), [ix, filtered, sort]);
  const narrowed = !isUnfiltered({ query: debouncedQuery, kind, minSizeMb, maxSizeMb, fromDate, toDate });
  const { onFiltersChange } = p;
  const clearFilters = useCallback(() => onFiltersChange(EMPTY_FILTERS), [onFiltersChange]);
  const [streamsFor, setStreamsFor] = useState<ScanEntry | null>(null);
  const { counts } = ix;
  const indexOnly = counts.index > 0 && counts.mft + counts.fat + counts.carved === 0;

  const { selection, onSelectionChange } = p;
  // The same function for the whole review (the rows it is handed to are
  // left alone while they show the same): it reads the latest selection.
  const latestSelection = useRef(selection);
  useLayoutEffect(() => {
    latestSelection.current = selection;
  }, [selection]);
  const toggle = useCallback(
    (key: EntryKey) => {
      const next = new Set(latestSelection.current);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      onSelectionChange(next);
    },
    [onSelectionChange],
  );
  const selectAll = useCallback(() => {
    const next = new Set<EntryKey>();
    for (const e of filtered) if (!e.is_dir) next.add(entryKey(e));
    onSelectionChange(next);
  }, [filtered, onSelectionChange]);
  const clearSelection = useCallback(() => onSelectionChange(new Set()), [onSelectionChange]);

  return (
    <motion.div
      className="flex h-[calc(100vh-56px)] min-h-[584px] flex-col gap-3"
      initial={{ opacity: 0 }}
      animate={{ opacity: 1 }}
      transition={{ duration: 0.2 }}
      data-testid="review-screen"
    >
      <header className="flex flex-wrap items-center gap-x-4 gap-y-2">
        <div className="flex items-baseline gap-2">
          <span className="text-2xl font-semibold tabular-nums text-surface-900" data-testid="candidate-count">
            {fmt(counts.candidates)}
          </span>
          <span className="text-sm text-surface-600">{t("resultCandidates")}</span>
        </div>
        {p.stopped && (
          <span
            className="inline-flex items-center gap-1.5 rounded-full border border-amber-500/30 bg-amber-500/10 px-2.5 py-0.5 text-xs font-medium text-amber-800 dark-tone:text-amber-200"
            role="status"
            data-testid="scan-stopped-note"
          >
            <CircleStop className="h-3.5 w-3.5 shrink-0" />
            {t("resultScanStopped")}
          </span>
        )}
        {p.lostVolume !== null && <ExistingFilesNote entries={p.entries} />}
        {p.unreadableBytes > 0 && (
          <span className="text-sm font-medium text-amber-700 dark-tone:text-amber-300" data-testid="review-unreadable">
            {fill(t("resultUnreadable"), { bytes: formatBytes(p.unreadableBytes) })}
          </span>
        )}
        {p.bootSectorBackup && (
          <span
            className="inline-flex items-center gap-1.5 rounded-full border border-amber-500/30 bg-amber-500/10 px-2.5 py-0.5 text-xs font-medium text-amber-700 dark-tone:text-amber-300"
            data-testid="review-boot-backup"
          >
            <AlertTriangle className="h-3.5 w-3.5" />
            {t("bootSectorBackup")}
          </span>
        )}
        <div className="flex flex-wrap items-center gap-1.5">
          <CountChip label="MFT" value={fmt(counts.mft)} />
          <CountChip label={t("resultIndex")} value={fmt(counts.index)} muted />
          <CountChip label="FAT / exFAT" value={fmt(counts.fat)} testId="count-fat" />
          <CountChip label={t("resultCarved")} value={fmt(counts.carved)} testId="count-carved" />
        </div>
        <div className="ml-auto flex flex-col items-end gap-0.5">
          <div className="flex items-center gap-3">
            <span className="flex items-center gap-1.5 text-xs text-surface-600">
              <ShieldCheck className="h-4 w-4 text-surface-400" />
              {t("resultUnverified")}
            </span>
            <button
              type="button"
              disabled={p.analysisAvailable !== true}
              onClick={() => p.onOpenAnalysis(filtered)}
              className="flex items-center gap-1.5 rounded-lg border border-accent-100 bg-accent-50 px-3 py-1.5 text-sm font-medium text-accent-700 transition hover:bg-accent-100 disabled:cursor-not-allowed disabled:border-surface-200 disabled:bg-surface-100 disabled:text-surface-400"
            >
              <Sparkles className="h-4 w-4" />
              {t("llmAnalysisOpen")}
            </button>
          </div>
          {p.analysisAvailable === false && <span className="text-[11px] text-surface-400">{t("llmAnalysisNeedsEngine")}</span>}
        </div>
      </header>

      {indexOnly && (
        <div className="flex items-start gap-3 rounded-xl border border-amber-500/30 bg-amber-500/10 px-4 py-3" data-testid="index-only-notice">
          <Info className="mt-0.5 h-4 w-4 shrink-0 text-amber-600" />
          <p className="flex-1 text-sm text-surface-800">{t("indexOnlyNotice")}</p>
          <button
            type="button"
            onClick={p.onRunDeepScan}
            disabled={scanning}
            className="flex shrink-0 items-center gap-1.5 rounded-lg bg-amber-600 px-3 py-1.5 text-sm font-semibold text-white transition hover:bg-amber-700"
          >
            <ScanSearch className="h-4 w-4" />
            {t("indexOnlyAction")}
          </button>
        </div>
      )}

      <FilterBar
        values={p.filters}
        onChange={p.onFiltersChange}
        count={countText(ix, filtered, p.filters.query, kind, lang, p.filters)}
        countQuery={debouncedQuery}
      />
      <RecoveryPanel
        filtered={filtered}
        entries={p.entries}
        selection={selection}
        onSelectAll={selectAll}
        onClear={clearSelection}
        volumePath={p.volumePath}
        lostVolume={p.lostVolume}
        defaultDestDir={settings.defaultDestDir}
        warnSameVolume={settings.warnSameVolume}
      />
      <FileList
        items={shown}
        selection={selection}
        onToggle={toggle}
        onStreams={setStreamsFor}
        volumePath={p.volumePath}
        lostVolume={p.lostVolume}
        clusterSize={p.clusterSize}
        sort={sort}
        onSortChange={onSortChange}
        filtered={narrowed}
        onClearFilters={clearFilters}
        scrollKey={[debouncedQuery, kind, minSizeMb, maxSizeMb, fromDate, toDate, sort?.key ?? "", sort?.dir ?? ""].join("\u0000")}
      />
      {streamsFor && (
        <StreamsDialog
          entry={streamsFor}
          volumePath={p.volumePath}
          lostVolume={p.lostVolume}
          defaultDestDir={settings.defaultDestDir}
          warnSameVolume={settings.warnSameVolume}
          onClose={() => setStreamsFor(null)}
        />
      )}
    </motion.div>
  );
}
