// The image of a finished run: its verification, hash, size and path, the
// unreadable ranges, the case log's verdict, and the report (written, opened,
// or why not, under its button), and the image hashed again with what that
// found.
import { motion } from "framer-motion";
import { useEffect, useRef } from "react";
import { CheckCircle2, ExternalLink, FileText, Hash, Loader2, ShieldAlert, ShieldCheck, ShieldX, TriangleAlert } from "lucide-react";

import type { ForensicProgress, ImageManifest, LogVerdict, RehashOutcome } from "../../bridge";
import { formatBytes } from "../../frame/format";
import { useI18n } from "../../frame/i18n";
import { fill } from "../../texts/screenTexts";
import { Button } from "../../ui/Button";
import { Notice } from "../../ui/Notice";
import { ChainVerdict } from "./ChainVerdict";
import { RehashFinding } from "./RehashFinding";

export function AcquisitionResult({
  manifest,
  verdict,
  reporting,
  reportPath,
  reportError,
  rehashing,
  rehash,
  rehashError,
  onReport,
  onOpenReport,
  onRehash,
}: {
  manifest: ImageManifest;
  verdict: LogVerdict | null;
  reporting: boolean;
  reportPath: string | null;
  reportError: string | null;
  rehashing: ForensicProgress | null;
  rehash: RehashOutcome | null;
  rehashError: string | null;
  onReport: () => void;
  onOpenReport: () => void;
  onRehash: () => void;
}) {
  const { t } = useI18n();
  // The report and the re-hash each read the image and the log: one at a time.
  const busy = reporting || !!rehashing;
  // What the buttons bring appears beside them: keep it in view.
  const actionsRef = useRef<HTMLDivElement>(null);
  // Again once the work is over: the buttons it hid come back and can push
  // what it brought further down (longer labels wrap to a second row).
  useEffect(() => {
    if (!busy && (reportPath || reportError || rehash || rehashError))
      actionsRef.current?.scrollIntoView?.({ block: "nearest", behavior: "smooth" });
  }, [busy, reportPath, reportError, rehash, rehashError]);
  return (
    <motion.div
      initial={{ opacity: 0, y: 8 }}
      animate={{ opacity: 1, y: 0 }}
      transition={{ duration: 0.25, ease: "easeOut" }}
      className="flex flex-col gap-3 rounded-xl border border-surface-200 bg-surface-50 p-4"
      data-testid="forensic-result"
    >
      <div className="flex items-center gap-2 text-[15px] font-semibold text-surface-900">
        <CheckCircle2 className="h-5 w-5 text-emerald-500" />
        {t("forensicDone")}
      </div>
      {manifest.verified ? (
        <Notice tone="green" testId="forensic-verified" icon={<ShieldCheck className="h-4 w-4 shrink-0 text-emerald-500" />}>
          {t("forensicVerified")}
        </Notice>
      ) : (
        <Notice tone="red" testId="forensic-not-verified" icon={<ShieldX className="h-4 w-4 shrink-0 text-rose-500" />}>
          {t("forensicNotVerified")}
        </Notice>
      )}
      <div>
        <div className="text-[12px] font-medium text-surface-600">{t("forensicSha256")}</div>
        <code
          className="mt-1 block rounded-lg border border-surface-200 bg-surface-0 px-3 py-2 font-mono text-[12.5px] break-all text-surface-900 select-all"
          data-testid="forensic-sha256"
        >
          {manifest.sha256}
        </code>
      </div>
      <div className="flex min-w-0 items-center gap-2 text-[13px] text-surface-700" data-testid="forensic-image">
        <span className="shrink-0 tabular-nums font-medium">{formatBytes(manifest.imageLen)}</span>
        <span className="shrink-0 text-surface-400">·</span>
        <span className="min-w-0 truncate font-mono text-[12.5px]" title={manifest.imagePath}>
          {manifest.imagePath}
        </span>
      </div>
      {manifest.unreadable.length > 0 && (
        <Notice tone="amber" testId="forensic-unreadable" icon={<TriangleAlert className="h-4 w-4 shrink-0 text-amber-500" />}>
          {t("forensicUnreadableCount")}: {manifest.unreadable.length}
        </Notice>
      )}
      {verdict && <ChainVerdict verdict={verdict} />}
      <div ref={actionsRef} className="flex scroll-mb-6 flex-col gap-3">
        {rehash && <RehashFinding outcome={rehash} />}
        <div className="flex flex-col gap-2 pt-1">
          <div className="flex flex-wrap items-center gap-2">
            <Button
              onClick={onReport}
              disabled={busy}
              icon={reporting ? <Loader2 className="h-4 w-4 animate-spin" /> : <FileText className="h-4 w-4" />}
              data-testid="forensic-report"
            >
              {t("forensicReport")}
            </Button>
            {reportPath && !reporting && (
              <Button onClick={onOpenReport} icon={<ExternalLink className="h-4 w-4" />} data-testid="forensic-open-report">
                {t("forensicOpenReport")}
              </Button>
            )}
            <Button
              onClick={onRehash}
              disabled={busy}
              icon={rehashing ? <Loader2 className="h-4 w-4 animate-spin" /> : <Hash className="h-4 w-4" />}
              data-testid="forensic-rehash"
            >
              {t("forensicRehash")}
            </Button>
          </div>
          {rehashing && (
            <p className="text-[13px] leading-5 tabular-nums text-surface-700" data-testid="forensic-rehashing" aria-live="polite">
              {fill(t("forensicRehashing"), { done: formatBytes(rehashing.done), total: formatBytes(rehashing.total) })}
            </p>
          )}
          {reportPath && (
            <p className="text-[13px] leading-5 break-all text-surface-700" data-testid="forensic-report-path">
              {t("forensicReportWritten")}: <span className="font-mono text-[12.5px]">{reportPath}</span>
            </p>
          )}
          {reportError && (
            <Notice tone="red" testId="forensic-report-error" icon={<ShieldAlert className="h-4 w-4 shrink-0 text-rose-500" />}>
              {reportError}
            </Notice>
          )}
          {rehashError && (
            <Notice tone="red" testId="forensic-rehash-error" icon={<ShieldAlert className="h-4 w-4 shrink-0 text-rose-500" />}>
              {rehashError}
            </Notice>
          )}
        </div>
      </div>
    </motion.div>
  );
}
