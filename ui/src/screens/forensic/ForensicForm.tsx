// The acquisition form of one volume: the case, the authority, the case
// folder, then the run with its progress, and the result with the log check
// and the report.
import { motion } from "framer-motion";
import {
  CheckCircle2,
  FileText,
  FolderOpen,
  Fingerprint,
  Hash,
  Loader2,
  OctagonX,
  Play,
  ShieldAlert,
  ShieldCheck,
  ShieldX,
  TriangleAlert,
} from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";

import { invoke, listen, openFolderDialog, rejectionText, type UnlistenFn } from "../../bridge";
import { NO_MODEL, volumeName } from "../../frame/entries";
import { formatBytes, formatCount, formatDuration } from "../../frame/format";
import { useSettings } from "../../frame/settings";
import { fill } from "../../texts/screenTexts";
import { useI18n } from "../../frame/i18n";
import type { DiskInfo, VolumeInfo } from "../../frame/types";
import { FsBadge } from "../../ui/Badge";
import { Button } from "../../ui/Button";
import { CheckField } from "../../ui/CheckField";
import { Notice } from "../../ui/Notice";
import { ProgressBar } from "../../ui/ProgressBar";
import { auditLogForCase, auditLogForImage, joinPath, manifestForImage } from "./casePaths";
import {
  ACQUISITION_CANCELLED,
  acquireErrorText,
  acquireRequest,
  canStart,
  caseFolderName,
  limitIsSlowing,
  recentRate,
  trimCase,
  EMPTY_CASE,
  logIsIntact,
  passTextKey,
  progressFigures,
  rehashFinding,
  type CaseFields,
  type ForensicProgress,
  type ImageManifest,
  type LogVerdict,
  type RehashOutcome,
} from "./forensicModel";

const inputClass =
  "w-full rounded-lg border border-surface-200 bg-surface-0 px-3 py-2 text-[14px] text-surface-900 shadow-sm outline-none transition-colors placeholder:text-surface-400 hover:border-surface-300 focus:border-accent-500 focus:ring-2 focus:ring-accent-500/20 disabled:cursor-not-allowed disabled:bg-surface-50 disabled:text-surface-600";

function Field({ label, hint, htmlFor, children }: { label: string; hint?: string; htmlFor: string; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-1.5">
      <label htmlFor={htmlFor} className="text-[13px] font-medium text-surface-700">
        {label}
      </label>
      {children}
      {hint && <p className="text-[12px] leading-5 text-surface-600">{hint}</p>}
    </div>
  );
}

// The log check as the form shows it: intact or broken, and an acquisition
// of the log that never finished.
function ChainNotice({ verdict }: { verdict: LogVerdict }) {
  const { t } = useI18n();
  return (
    <>
      {logIsIntact(verdict) ? (
        <Notice tone="green" testId="forensic-chain" icon={<ShieldCheck className="h-4 w-4 shrink-0 text-emerald-500" />}>
          <span data-state="intact">{t("forensicChainValid")}</span>
        </Notice>
      ) : (
        <Notice tone="red" testId="forensic-chain" icon={<ShieldX className="h-4 w-4 shrink-0 text-rose-500" />}>
          <span data-state="broken">{t("forensicChainBroken")}</span>
        </Notice>
      )}
      {verdict.unfinished && (
        <Notice tone="amber" testId="forensic-chain-unfinished" icon={<TriangleAlert className="h-4 w-4 shrink-0 text-amber-500" />}>
          <span className="[overflow-wrap:anywhere]">
            {fill(t("forensicChainUnfinished"), { seq: verdict.unfinished.seq, image: verdict.unfinished.image })}
          </span>
        </Notice>
      )}
    </>
  );
}

export function ForensicForm({ volume, disk }: { volume: VolumeInfo; disk: DiskInfo }) {
  const { t } = useI18n();
  const [fields, setFields] = useState<CaseFields>(EMPTY_CASE);
  const [consent, setConsent] = useState(false);
  const [destDir, setDestDir] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState<ForensicProgress | null>(null);
  const [startedAt, setStartedAt] = useState(0);
  const [manifest, setManifest] = useState<ImageManifest | null>(null);
  const [logVerdict, setLogVerdict] = useState<LogVerdict | null>(null);
  const [reportPath, setReportPath] = useState<string | null>(null);
  const [reporting, setReporting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [stopping, setStopping] = useState(false);
  const [stoppedIn, setStoppedIn] = useState<string | null>(null); // the case folder of a stopped run
  const [rehashing, setRehashing] = useState<ForensicProgress | null>(null);
  const [rehash, setRehash] = useState<RehashOutcome | null>(null);
  const { settings } = useSettings();

  const samples = useRef<{ atMs: number; done: number }[]>([]);
  const rehashRunning = useRef(false);
  // The progress subscription lives as long as the form; a run waits for it.
  const subscribed = useRef<Promise<unknown> | null>(null);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    let unlisten: UnlistenFn | null = null;
    let gone = false;
    const p = listen<ForensicProgress>("forensic-progress", (e) => {
      if (alive.current && e.payload && typeof e.payload.done === "number") {
        if (e.payload.pass === "rehash") {
          // Only while this form's re-hash runs (a late event must not bring it back).
          if (rehashRunning.current) setRehashing(e.payload);
          return;
        }
        const list = samples.current;
        list.push({ atMs: Date.now(), done: e.payload.done });
        if (list.length > 64) list.splice(0, list.length - 64);
        setProgress(e.payload);
      }
    }).then((u) => {
      if (gone) void u();
      else unlisten = u;
    });
    subscribed.current = p.catch(() => undefined);
    return () => {
      gone = true;
      alive.current = false;
      if (unlisten) void unlisten();
    };
  }, []);

  const set = (key: keyof CaseFields) => (e: { target: { value: string } }) =>
    setFields((f) => ({ ...f, [key]: e.target.value }));

  const chooseFolder = async () => {
    const title = t("forensicChooseFolder");
    const dir = await openFolderDialog({ title }).catch(() => null);
    if (alive.current && dir) setDestDir(dir);
  };

  const start = async () => {
    if (!destDir || !canStart({ running, consent, destDir, fields })) return;
    setRunning(true);
    setError(null);
    setManifest(null);
    setLogVerdict(null);
    setReportPath(null);
    setStopping(false);
    setStoppedIn(null);
    setRehash(null);
    setProgress({ done: 0, total: 0 });
    samples.current = [];
    setStartedAt(Date.now());
    try {
      await subscribed.current;
      const m = await invoke("forensic_acquire", {
        request: acquireRequest(volume.volume_path, destDir, fields),
      });
      if (!alive.current) return;
      setManifest(m);
      const v = await invoke("forensic_verify_log", { logPath: auditLogForImage(m.imagePath) });
      if (alive.current) setLogVerdict(v);
    } catch (err) {
      const text = rejectionText(err);
      if (!alive.current) return;
      if (text === ACQUISITION_CANCELLED) {
        // Stopped on request: the partial image stays under its
        // "(incomplete)" name, and the case log records the stop.
        const caseDir = joinPath(destDir, caseFolderName(trimCase(fields).caseNumber));
        setStoppedIn(caseDir);
        const v = await invoke("forensic_verify_log", { logPath: auditLogForCase(caseDir) }).catch(() => null);
        if (alive.current) setLogVerdict(v);
      } else {
        setError(acquireErrorText(text, t));
      }
    } finally {
      if (alive.current) {
        setRunning(false);
        setStopping(false);
      }
    }
  };

  const stop = () => {
    setStopping(true);
    invoke("cancel_acquisition").catch((err) => {
      if (alive.current) {
        setStopping(false);
        setError(rejectionText(err));
      }
    });
  };

  // The log is checked again after every report attempt: a report refused
  // because the chain broke must not leave "intact" on the screen.
  const writeReport = async () => {
    if (!manifest) return;
    setReporting(true);
    let failure: string | null = null;
    try {
      const path = await invoke("forensic_report", { manifestPath: manifestForImage(manifest.imagePath) });
      if (alive.current) setReportPath(path);
    } catch (err) {
      failure = rejectionText(err);
    }
    try {
      const v = await invoke("forensic_verify_log", { logPath: auditLogForImage(manifest.imagePath) });
      if (alive.current) setLogVerdict(v);
    } catch (err) {
      if (alive.current) setLogVerdict(null);
      failure ??= rejectionText(err);
    }
    if (alive.current) {
      setError(failure);
      setReporting(false);
    }
  };

  // The image hashed again against its manifest and its log entry; the
  // outcome is in the case log, which is checked again after.
  const hashAgain = async () => {
    if (!manifest) return;
    rehashRunning.current = true;
    setRehashing({ done: 0, total: manifest.imageLen, pass: "rehash" });
    setRehash(null);
    setError(null);
    let failure: string | null = null;
    try {
      const r = await invoke("forensic_rehash_image", { manifestPath: manifestForImage(manifest.imagePath) });
      if (alive.current) setRehash(r);
    } catch (err) {
      failure = rejectionText(err);
    }
    rehashRunning.current = false;
    const v = await invoke("forensic_verify_log", { logPath: auditLogForImage(manifest.imagePath) }).catch(() => null);
    if (alive.current) {
      setLogVerdict(v);
      setError(failure);
      setRehashing(null);
    }
  };

  // What a run adds below the form is brought into view as it appears.
  const outcomeRef = useRef<HTMLDivElement>(null);
  const showing = running ? "progress" : manifest ? "result" : stoppedIn ? "stopped" : error ? "error" : "";
  useEffect(() => {
    if (showing) outcomeRef.current?.scrollIntoView({ block: "nearest", behavior: "smooth" });
  }, [showing, reportPath]);

  const figures = progress ? progressFigures(progress, startedAt, Date.now()) : null;
  const startEnabled = canStart({ running, consent, destDir, fields });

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
              {volumeName(volume, t("localDisk"))}
            </span>
            <FsBadge fs={volume.filesystem} />
            <span className="text-[12px] text-surface-600">
              {disk.model === NO_MODEL ? t("unknownDisk") : disk.model} · {formatBytes(volume.size_bytes)} ·{" "}
              <span className="kd-name font-mono">{volume.volume_path}</span>
            </span>
          </div>
          <p className="mt-1 text-[13px] leading-5 text-surface-600">{t("forensicIntro")}</p>
        </div>
      </header>

      <div className="flex flex-col gap-5 px-6 py-5">
        <div className="grid grid-cols-2 gap-4">
          <Field label={t("forensicCase")} htmlFor="forensic-case">
            <input id="forensic-case" className={inputClass} value={fields.caseNumber} onChange={set("caseNumber")} disabled={running} autoComplete="off" spellCheck={false} />
          </Field>
          <Field label={t("forensicExaminer")} htmlFor="forensic-examiner">
            <input id="forensic-examiner" className={inputClass} value={fields.examiner} onChange={set("examiner")} disabled={running} autoComplete="off" />
          </Field>
          <div className="col-span-2">
            <Field label={t("forensicAuthority")} hint={t("forensicAuthorityHint")} htmlFor="forensic-authority">
              <textarea id="forensic-authority" rows={2} className={`${inputClass} resize-none`} value={fields.legalAuthority} onChange={set("legalAuthority")} disabled={running} />
            </Field>
          </div>
          <div className="col-span-2">
            <Field label={t("forensicNotes")} htmlFor="forensic-notes">
              <input id="forensic-notes" className={inputClass} value={fields.notes} onChange={set("notes")} disabled={running} autoComplete="off" />
            </Field>
          </div>
        </div>

        <CheckField checked={consent} onChange={setConsent} disabled={running} testId="forensic-consent">
          {t("forensicConsent")}
        </CheckField>

        <div className="flex flex-wrap items-center gap-x-3 gap-y-2 rounded-xl border border-dashed border-surface-300 bg-surface-50 px-4 py-3">
          <FolderOpen className={`h-5 w-5 shrink-0 ${destDir ? "text-accent-500" : "text-surface-400"}`} />
          <span
            className={`min-w-[10rem] flex-1 truncate text-[13px] ${destDir ? "font-mono text-surface-800" : "text-surface-600"}`}
            data-testid="forensic-dest"
            title={destDir ?? undefined}
          >
            {destDir ?? t("forensicChooseFolder")}
          </span>
          <Button size="sm" onClick={chooseFolder} disabled={running} icon={<FolderOpen className="h-4 w-4" />}>
            {t("forensicChooseFolder")}
          </Button>
        </div>

        <Button
          variant="primary"
          size="lg"
          className="w-full"
          onClick={start}
          disabled={!startEnabled}
          icon={running ? <Loader2 className="h-4 w-4 animate-spin" /> : <Play className="h-4 w-4" />}
          data-testid="forensic-start"
        >
          {t("forensicStart")}
        </Button>

        <div ref={outcomeRef} className="flex scroll-mb-6 flex-col gap-5 empty:hidden">
        {running && progress && figures && (
          <div className="flex flex-col gap-2" data-testid="forensic-progress" aria-live="polite">
            <div className="flex items-baseline justify-between gap-3 text-[13px]">
              <span className="font-medium text-surface-800">{t("forensicRunning")}</span>
              <span className="tabular-nums text-surface-600" data-testid="forensic-progress-figures">
                {formatBytes(progress.done)} / {formatBytes(progress.total)}
                {figures.rate > 0 &&
                  ` · ${formatBytes(figures.rate)}/s · ${
                    figures.secondsLeft > 0 ? formatDuration(figures.secondsLeft) : "—"
                  } ${t("forensicTimeLeft")}`}
              </span>
            </div>
            <ProgressBar percent={figures.percent} minVisible={1.5} striped label={t("forensicRunning")} />
            {passTextKey(progress) && (
              <p className="text-[12.5px] leading-5 text-surface-600" data-testid="forensic-pass">
                {t(passTextKey(progress)!)}
                {(progress.retryBytes ?? 0) > 0 &&
                  ` · ${fill(t("forensicRetryLeft"), { bytes: formatBytes(progress.retryBytes ?? 0) })}`}
              </p>
            )}
            {limitIsSlowing(recentRate(samples.current), settings.scanSpeedLimitMbPerSec) && (
              <p className="text-[12.5px] leading-5 text-surface-600" data-testid="forensic-rate-limited">
                {fill(t("forensicRateLimited"), {
                  rate: `${formatCount(settings.scanSpeedLimitMbPerSec)} MB/s`,
                  setting: t("settingsScanSpeed"),
                })}
              </p>
            )}
            <Button
              className="self-start"
              size="sm"
              onClick={stop}
              disabled={stopping}
              icon={stopping ? <Loader2 className="h-4 w-4 animate-spin" /> : <OctagonX className="h-4 w-4 text-rose-500" />}
              data-testid="forensic-stop"
            >
              {stopping ? t("forensicStopping") : t("forensicStop")}
            </Button>
          </div>
        )}

        {!running && stoppedIn && (
          <div className="flex flex-col gap-3" data-testid="forensic-stopped">
            <Notice tone="amber" icon={<TriangleAlert className="h-4 w-4 shrink-0 text-amber-500" />}>
              {fill(t("forensicStopped"), { folder: stoppedIn })}
            </Notice>
            {logVerdict && <ChainNotice verdict={logVerdict} />}
          </div>
        )}

        {error && (
          <Notice tone="red" testId="forensic-error" icon={<ShieldAlert className="h-4 w-4 shrink-0 text-rose-500" />}>
            {error}
          </Notice>
        )}

        {manifest && (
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
            {logVerdict && <ChainNotice verdict={logVerdict} />}
            {rehash &&
              (() => {
                const f = rehashFinding(rehash);
                const text = fill(t(f.key), { hash: rehash.sha256, what: f.what ? t(f.what) : "" });
                return (
                  <Notice
                    tone={f.tone}
                    testId="forensic-rehash-result"
                    icon={
                      f.tone === "green" ? (
                        <ShieldCheck className="h-4 w-4 shrink-0 text-emerald-500" />
                      ) : f.tone === "red" ? (
                        <ShieldX className="h-4 w-4 shrink-0 text-rose-500" />
                      ) : (
                        <TriangleAlert className="h-4 w-4 shrink-0 text-amber-500" />
                      )
                    }
                  >
                    <span className="block break-all" data-state={f.tone}>
                      {text} {fill(t("forensicRehashRecorded"), { entry: rehash.entry })}
                    </span>
                  </Notice>
                );
              })()}
            <div className="flex flex-col gap-2 pt-1">
              <div className="flex flex-wrap items-center gap-2">
                <Button
                  onClick={writeReport}
                  disabled={reporting || running || !!rehashing}
                  icon={reporting ? <Loader2 className="h-4 w-4 animate-spin" /> : <FileText className="h-4 w-4" />}
                  data-testid="forensic-report"
                >
                  {t("forensicReport")}
                </Button>
                <Button
                  onClick={hashAgain}
                  disabled={reporting || running || !!rehashing}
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
            </div>
          </motion.div>
        )}
        </div>
      </div>
    </section>
  );
}
