// The acquisition form of one volume: its head, the case inputs, then what
// the run shows below them (its progress, the result with the log check and
// the report, the stop, or the failure), brought into view as it appears.
import { Fingerprint, ShieldAlert } from "lucide-react";
import { useEffect, useRef } from "react";

import type { DiskInfo, VolumeInfo } from "../../bridge";
import { NO_MODEL, volumeName } from "../../frame/entries";
import { formatBytes } from "../../frame/format";
import { useI18n } from "../../frame/i18n";
import { FsBadge } from "../../ui/Badge";
import { Notice } from "../../ui/Notice";
import { AcquisitionProgress } from "./AcquisitionProgress";
import { AcquisitionResult } from "./AcquisitionResult";
import { AcquisitionStopped } from "./AcquisitionStopped";
import { shownPart } from "./acquisitionRun";
import { CaseForm } from "./CaseForm";
import { passTextKey } from "./forensicModel";
import { useAcquisition } from "./useAcquisition";

export function ForensicForm({ volume, disk }: { volume: VolumeInfo; disk: DiskInfo }) {
  const { t } = useI18n();
  const { run, samples, start, stop, writeReport, openReport, hashAgain } = useAcquisition(volume.volume_path);

  const outcomeRef = useRef<HTMLDivElement>(null);
  const showing = shownPart(run);
  // The progress grows a line once the copy names its pass: Stop stays in view.
  const passNamed = showing === "progress" && !!run.progress && passTextKey(run.progress) !== null;
  useEffect(() => {
    if (showing) outcomeRef.current?.scrollIntoView({ block: "nearest", behavior: "smooth" });
  }, [showing, passNamed]);

  return (
    <section className="card flex flex-col" data-testid="forensic-form" aria-labelledby="forensic-form-title">
      <header className="flex items-start gap-3 border-b border-surface-100 px-6 pt-5 pb-4">
        <span className="mt-0.5 inline-flex h-10 w-10 shrink-0 items-center justify-center rounded-xl bg-accent-50 text-accent-600">
          <Fingerprint className="h-5 w-5" />
        </span>
        <div className="min-w-0 flex-1">
          <div className="flex flex-wrap items-center gap-2">
            <h2 id="forensic-form-title" className="text-[17px] font-semibold text-surface-900">
              {t("forensicTitle")}
            </h2>
            <span className="kd-name rounded-md bg-surface-100 [overflow-wrap:anywhere] px-1.5 py-0.5 font-mono text-[12px] text-surface-700">
              {volume.whole_disk ? t("wholeDisk") : volumeName(volume, t("localDisk"))}
            </span>
            {!volume.whole_disk && <FsBadge fs={volume.filesystem} />}
            <span className="text-[12px] text-surface-600">
              {disk.model === NO_MODEL ? t("unknownDisk") : disk.model} · {formatBytes(volume.size_bytes)} ·{" "}
              <span className="kd-name font-mono">{volume.volume_path}</span>
            </span>
          </div>
          <p className="mt-1 text-[13px] leading-5 text-surface-600" data-testid="forensic-intro">
            {t(volume.whole_disk ? "forensicIntroDisk" : "forensicIntro")}
          </p>
        </div>
      </header>

      <div className="flex flex-col gap-5 px-6 py-5">
        <CaseForm running={run.running} onStart={(destDir, fields) => void start(destDir, fields)} />

        <div ref={outcomeRef} className="flex scroll-mb-6 flex-col gap-5 empty:hidden">
          {run.running && run.progress && (
            <AcquisitionProgress
              progress={run.progress}
              startedAt={run.startedAt}
              samples={samples}
              stopping={run.stopping}
              onStop={stop}
            />
          )}
          {!run.running && run.stoppedIn && <AcquisitionStopped caseDir={run.stoppedIn} verdict={run.logVerdict} />}
          {run.error && (
            <Notice tone="red" testId="forensic-error" icon={<ShieldAlert className="h-4 w-4 shrink-0 text-rose-500" />}>
              {run.error}
            </Notice>
          )}
          {run.manifest && (
            <AcquisitionResult
              manifest={run.manifest}
              verdict={run.logVerdict}
              reporting={run.reporting}
              reportPath={run.reportPath}
              reportError={run.reportError}
              rehashing={run.rehashing}
              rehash={run.rehash}
              rehashError={run.rehashError}
              onReport={() => void writeReport()}
              onOpenReport={openReport}
              onRehash={() => void hashAgain()}
            />
          )}
        </div>
      </div>
    </section>
  );
}
