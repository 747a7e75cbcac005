// The partition table of the chosen disk, each row with a Scan button.
import { motion } from "framer-motion";
import { AlertCircle, AlertTriangle, Ban, Loader2, ScanSearch } from "lucide-react";
import { useEffect, useState } from "react";

import { invoke, rejectionText, type LostVolumeCandidate, type PartitionInfo } from "../../bridge";
import { formatBytes } from "../../frame/format";
import { fill } from "../../texts/screenTexts";
import { useI18n } from "../../frame/i18n";
import { Badge, type Tone } from "../../ui/Badge";
import { candidateFromPartition, canScan, claimsMoreThan, hexOffset, kindLabel } from "./lostVolume";

export interface PanelProps {
  devicePath: string;
  onScan: (c: LostVolumeCandidate) => void;
  scanDisabled: boolean; // another scan is running
  deep: boolean; // the scan offered is a deep one
}

export function PartitionTable({
  devicePath,
  onScan,
  scanDisabled,
  deep,
  onRows,
}: PanelProps & { onRows?: (rows: PartitionInfo[] | null) => void }) {
  const { t } = useI18n();
  const [rows, setRows] = useState<PartitionInfo[] | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    setRows(null);
    setError(null);
    invoke("list_partitions", { devicePath })
      .then((r) => alive && setRows(Array.isArray(r) ? r : []))
      .catch((err) => alive && setError(rejectionText(err)));
    return () => {
      alive = false;
    };
  }, [devicePath]);
  useEffect(() => onRows?.(rows), [rows, onRows]);

  return (
    <section className="rounded-xl border border-surface-200 bg-surface-0 shadow-sm" data-testid="partition-table">
      <header className="flex items-center gap-2 border-b border-surface-150 px-4 py-3">
        <h3 className="text-sm font-semibold">{t("partitionsTitle")}</h3>
        {rows !== null && (
          <span className="rounded-full bg-surface-100 px-2 py-0.5 text-xs font-medium tabular-nums text-surface-600">
            {rows.length}
          </span>
        )}
      </header>
      {error !== null ? (
        <p className="flex items-start gap-2 px-4 py-3 text-sm text-rose-600" role="alert">
          <AlertCircle className="mt-0.5 h-4 w-4 shrink-0" />
          <span className="break-words">{error}</span>
        </p>
      ) : rows === null ? (
        <p className="flex items-center gap-2 px-4 py-3 text-sm text-surface-600">
          <Loader2 className="h-4 w-4 animate-spin" />
          {t("loadingDisks")}
        </p>
      ) : rows.length === 0 ? (
        <p className="px-4 py-3 text-sm text-surface-600">{t("partitionsNone")}</p>
      ) : (
        <div className="overflow-x-auto">
          <table className="w-full text-sm">
            <thead>
              <tr className="whitespace-nowrap text-left text-xs font-medium uppercase tracking-wide text-surface-600">
                <th className="w-10 px-4 py-2 font-medium">#</th>
                <th className="px-2 py-2 font-medium">{t("partitionType")}</th>
                <th className="px-2 py-2 font-medium">{t("partitionFs")}</th>
                <th className="px-2 py-2 text-right font-medium">{t("partitionOffset")}</th>
                <th className="px-2 py-2 text-right font-medium">{t("partitionSize")}</th>
                <th className="px-4 py-2" />
              </tr>
            </thead>
            <tbody>
              {rows.map((row) => (
                <tr
                  key={`${row.index}:${row.offset}`}
                  className="border-t border-surface-150 hover:bg-surface-50"
                  data-testid="partition-row"
                >
                  <td className="px-4 py-2 tabular-nums text-surface-600">{row.index}</td>
                  <td className="px-2 py-2">
                    <span className="text-surface-900">{row.typeName}</span>
                    {row.name !== "" && <span className="kd-name ml-1.5 text-surface-600">“{row.name}”</span>}
                    {row.logical && (
                      <span className="ml-2 rounded border border-surface-200 bg-surface-100 px-1.5 py-px text-[10px] font-medium uppercase tracking-wide text-surface-600">
                        {t("partitionLogical")}
                      </span>
                    )}
                    <ClaimsMore claimed={claimsMoreThan(row.fsSizeBytes, row.length)} room={row.length} />
                  </td>
                  <td className="px-2 py-2 text-surface-700">
                    {row.filesystem ? <Badge tone={kindTone(row.filesystem)}>{kindLabel(row.filesystem)}</Badge> : "—"}
                  </td>
                  <td className="px-2 py-2 text-right font-mono text-xs text-surface-700">{hexOffset(row.offset)}</td>
                  <td className="whitespace-nowrap px-2 py-2 text-right tabular-nums text-surface-800">{formatBytes(row.length)}</td>
                  <td className="px-4 py-1.5 text-right">
                    {canScan(row.filesystem, deep) ? (
                      <ScanButton
                        label={t("lostVolumesScan")}
                        disabled={scanDisabled}
                        onClick={() => onScan(candidateFromPartition(row))}
                      />
                    ) : (
                      <NoScan />
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </section>
  );
}

export function ScanButton({ label, disabled, onClick }: { label: string; disabled: boolean; onClick: () => void }) {
  return (
    <motion.button
      type="button"
      whileTap={disabled ? undefined : { scale: 0.97 }}
      disabled={disabled}
      onClick={onClick}
      className="inline-flex items-center gap-1.5 rounded-lg border border-accent-100 bg-accent-50 px-2.5 py-1 text-xs font-medium text-accent-700 hover:border-accent-400 hover:bg-accent-100 disabled:cursor-not-allowed disabled:opacity-45 disabled:hover:border-accent-100 disabled:hover:bg-accent-50"
    >
      <ScanSearch className="h-3.5 w-3.5" />
      {label}
    </motion.button>
  );
}

// Where no scan can run: said, with why, in place of the button.
export function NoScan() {
  const { t } = useI18n();
  return (
    <span
      className="inline-flex items-center gap-1.5 whitespace-nowrap px-1 py-1 text-xs text-surface-600"
      title={t("lostNoScanTip")}
      data-testid="lost-no-scan"
    >
      <Ban className="h-3.5 w-3.5 text-surface-400" />
      {t("lostNoScan")}
    </span>
  );
}

// A boot sector that claims more than its partition holds, said on its row.
export function ClaimsMore({ claimed, room }: { claimed: number | null; room: number }) {
  const { t } = useI18n();
  if (claimed === null) return null;
  return (
    <span className="mt-0.5 flex items-start gap-1 text-xs text-amber-700" data-testid="lost-claims-more">
      <AlertTriangle className="mt-px h-3.5 w-3.5 shrink-0" />
      {fill(t("lostClaimsMore"), { claimed: formatBytes(claimed), size: formatBytes(room) })}
    </span>
  );
}

// The colour of a file-system name as the back end writes it.
export function kindTone(kind: string): Tone {
  if (kind === "Ntfs") return "green";
  if (kind.startsWith("Fat")) return "amber";
  if (kind === "ExFat") return "violet";
  return "grey";
}
