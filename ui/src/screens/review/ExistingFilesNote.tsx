// The head's note for a lost volume's scan: how many of the files found are
// files the volume still holds (every one of them is lost with its table
// entry, so the scan lists them beside the deleted ones).
import { useMemo } from "react";

import { formatCount } from "../../frame/format";
import { useI18n } from "../../frame/i18n";
import type { ScanEntry } from "../../bridge";

export function existingFileCount(entries: readonly ScanEntry[]): number {
  let n = 0;
  for (const e of entries) if (!e.is_dir && e.deleted === false) n++;
  return n;
}

export function ExistingFilesNote({ entries }: { entries: readonly ScanEntry[] }) {
  const { t, lang } = useI18n();
  const n = useMemo(() => existingFileCount(entries), [entries]);
  if (n === 0) return null;
  return (
    <span className="text-sm text-surface-600" data-testid="existing-count">
      <span className="font-semibold tabular-nums text-surface-800">{formatCount(n, lang)}</span>{" "}
      {t("resultExistingFiles")}
    </span>
  );
}
