// The acquisition of one volume as the forensic form runs it: the progress
// subscription (alive as long as the form), the run with its log check, the
// stop, the report with its opening, and the image hashed again.  Answers
// that arrive after the form went away are dropped.
import { useEffect, useReducer, useRef } from "react";

import {
  invoke,
  listen,
  openPath,
  rejectionText,
  type CaseFields,
  type ForensicProgress,
  type RehashOutcome,
  type UnlistenFn,
} from "../../bridge";
import { useI18n } from "../../frame/i18n";
import { NO_RUN, stepRun, type AcquisitionRun, type RunStep } from "./acquisitionRun";
import { auditLogForCase, auditLogForImage, joinPath, manifestForImage } from "./casePaths";
import { acquireErrorText, acquireRequest, caseFolderName, isAcquisitionStop, trimCase } from "./forensicModel";

export interface Acquisition {
  run: AcquisitionRun;
  // Progress samples of this run (time, bytes done), oldest first, for the recent rate.
  samples: readonly { atMs: number; done: number }[];
  start: (destDir: string, fields: CaseFields) => Promise<void>;
  stop: () => void;
  writeReport: () => Promise<void>;
  // Opens the written report with the desktop's default application.
  openReport: () => void;
  // Hashes the image shown again against its manifest and its log entry.
  hashAgain: () => Promise<void>;
}

const MAX_SAMPLES = 64;

export function useAcquisition(volumePath: string): Acquisition {
  const { t } = useI18n();
  const [run, dispatch] = useReducer(stepRun, NO_RUN);
  const alive = useRef(true);
  const step = (s: RunStep) => {
    if (alive.current) dispatch(s);
  };
  const samples = useRef<{ atMs: number; done: number }[]>([]);
  // A run waits for the subscription, so no progress event comes too early.
  const subscribed = useRef<Promise<unknown> | null>(null);

  useEffect(() => {
    alive.current = true;
    let unlisten: UnlistenFn | null = null;
    let gone = false;
    const p = listen<ForensicProgress>("forensic-progress", (e) => {
      if (!alive.current || !e.payload || typeof e.payload.done !== "number") return;
      if (e.payload.pass === "rehash") {
        dispatch({ type: "progressed", progress: e.payload });
        return;
      }
      const list = samples.current;
      list.push({ atMs: Date.now(), done: e.payload.done });
      if (list.length > MAX_SAMPLES) list.splice(0, list.length - MAX_SAMPLES);
      dispatch({ type: "progressed", progress: e.payload });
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

  const checkLog = async (logPath: string) => {
    const v = await invoke("forensic_verify_log", { logPath }).catch(() => null);
    step({ type: "logChecked", verdict: v });
  };

  const start = async (destDir: string, fields: CaseFields) => {
    samples.current = [];
    step({ type: "started", at: Date.now() });
    try {
      await subscribed.current;
      const m = await invoke("forensic_acquire", { request: acquireRequest(volumePath, destDir, fields) });
      step({ type: "acquired", manifest: m });
      if (!alive.current) return;
      const v = await invoke("forensic_verify_log", { logPath: auditLogForImage(m.imagePath) });
      step({ type: "logChecked", verdict: v });
    } catch (err) {
      if (isAcquisitionStop(err)) {
        // Stopped on request: the partial image stays under its
        // "(incomplete)" name, and the case log records the stop.
        const caseDir = joinPath(destDir, caseFolderName(trimCase(fields).caseNumber));
        step({ type: "stopped", caseDir });
        if (alive.current) await checkLog(auditLogForCase(caseDir));
      } else {
        step({ type: "failed", text: acquireErrorText(err, t) });
      }
    } finally {
      step({ type: "ended" });
    }
  };

  const stop = () => {
    step({ type: "stopAsked" });
    invoke("cancel_acquisition").catch((err) => step({ type: "stopRefused", text: rejectionText(err) }));
  };

  // The log is checked again after every report attempt: a report refused
  // because the chain broke must not leave "intact" on the screen.
  const writeReport = async () => {
    const manifest = run.manifest;
    if (!manifest) return;
    step({ type: "reportStarted" });
    let failure: string | null = null;
    try {
      const path = await invoke("forensic_report", { manifestPath: manifestForImage(manifest.imagePath) });
      step({ type: "reportWritten", path });
    } catch (err) {
      failure = rejectionText(err);
    }
    try {
      const v = await invoke("forensic_verify_log", { logPath: auditLogForImage(manifest.imagePath) });
      step({ type: "logChecked", verdict: v });
    } catch (err) {
      step({ type: "logChecked", verdict: null });
      failure ??= rejectionText(err);
    }
    step({ type: "reportEnded", failure });
  };

  const openReport = () => {
    if (run.reportPath) openPath(run.reportPath).catch((err) => step({ type: "openFailed", text: rejectionText(err) }));
  };

  // The outcome is recorded in the case log, which is checked again after.
  const hashAgain = async () => {
    const manifest = run.manifest;
    if (!manifest || run.rehashing) return;
    step({ type: "rehashStarted" });
    let outcome: RehashOutcome | null = null;
    let failure: string | null = null;
    try {
      outcome = await invoke("forensic_rehash_image", { manifestPath: manifestForImage(manifest.imagePath) });
    } catch (err) {
      failure = rejectionText(err);
    }
    const verdict = await invoke("forensic_verify_log", { logPath: auditLogForImage(manifest.imagePath) }).catch(() => null);
    step({ type: "rehashEnded", outcome, verdict, failure });
  };

  return { run, samples: samples.current, start, stop, writeReport, openReport, hashAgain };
}
