// The details of one found file, over the whole window: its folder, size,
// times, where the scan found it, its score and where its contents lie,
// with its tick, its preview and its streams at hand; the arrow keys go to
// the list's previous and next entry.
import { Eye, FileSearch, Layers } from "lucide-react";

import { useI18n } from "../../frame/i18n";
import type { ScanEntry } from "../../bridge";
import { detailLines } from "./fileDetails";
import { FileDialog, type SteppingProps } from "./Stepping";

const actionClass =
  "inline-flex items-center gap-1.5 rounded-lg border border-surface-200 bg-surface-0 px-3 py-1.5 text-sm font-medium text-surface-800 hover:bg-surface-100";

export function DetailsDialog({
  entry,
  clusterSize,
  selected,
  onToggle,
  onPreview,
  onStreams,
  onClose,
  onPrevious,
  onNext,
}: {
  entry: ScanEntry;
  clusterSize: number | null;
  selected: boolean;
  onToggle: () => void;
  onPreview: (() => void) | null;
  onStreams: (() => void) | null;
  onClose: () => void;
} & SteppingProps) {
  const { t } = useI18n();
  return (
    <FileDialog
      name={entry.name}
      subtitle={t("detailsTitle")}
      icon={FileSearch}
      closeLabel={t("close")}
      width="max-w-xl"
      testId="details-dialog"
      onClose={onClose}
      onPrevious={onPrevious}
      onNext={onNext}
    >
      <dl className="grid grid-cols-[minmax(120px,auto)_1fr] gap-x-4 gap-y-2 px-6 py-4 text-sm">
        {detailLines(entry, clusterSize, t).map((l) => (
          <div key={l.label} className="contents">
            <dt className="text-surface-600">{t(l.label)}</dt>
            <dd className={`min-w-0 break-words text-surface-900 ${l.mono ? "kd-name font-mono text-[13px]" : ""}`} data-testid={l.testId}>
              {l.value}
            </dd>
          </div>
        ))}
      </dl>
      <div className="flex flex-wrap items-center gap-2 border-t border-surface-150 px-6 py-3">
        <label className="mr-auto inline-flex cursor-pointer items-center gap-2 text-sm text-surface-800">
          <input
            type="checkbox"
            checked={selected}
            onChange={onToggle}
            className="h-4 w-4 cursor-pointer rounded accent-[rgb(var(--accent-600))]"
            data-testid="details-select"
          />
          {t("recSelectOne")}
        </label>
        {onPreview && (
          <button type="button" className={actionClass} onClick={onPreview} data-testid="details-preview">
            <Eye className="h-4 w-4" />
            {t("previewFile")}
          </button>
        )}
        {onStreams && (
          <button type="button" className={actionClass} onClick={onStreams} data-testid="details-streams">
            <Layers className="h-4 w-4" />
            {t("streamsButton")}
          </button>
        )}
      </div>
    </FileDialog>
  );
}
