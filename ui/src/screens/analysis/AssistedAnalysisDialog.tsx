// The assisted analysis: a case folder whose audit log is sound, the files to
// send, consent for text extracts, the run and its checked hypotheses.
import { Bot, CheckCircle2, FolderOpen, Loader2, ShieldAlert, Sparkles, XCircle } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";

import { invoke, openFolderDialog, rejectionText, type ScanEntry } from "../../bridge";
import { entryKey } from "../../frame/entries";
import { fileKindOf } from "../../frame/fileKind";
import { formatBytes, formatCount } from "../../frame/format";
import { useI18n } from "../../frame/i18n";
import type { AnalysisDialogProps } from "../../frame/screenProps";
import { useAnalysisSettings } from "../../frame/useAnalysisSettings";
import { fill } from "../../texts/screenTexts";
import { Button } from "../../ui/Button";
import { CheckField } from "../../ui/CheckField";
import { Dialog } from "../../ui/Dialog";
import { Notice } from "../../ui/Notice";
import { auditLogForCase } from "../forensic/casePaths";
import {
  buildItems,
  canRun,
  caseStateOf,
  engineOf,
  filesOf,
  initialTicks,
  MAX_ITEMS,
  providerName,
  type CaseState,
} from "./analysisModel";
import { AnalysisResultView, type Outcome } from "./AnalysisResultView";
import { ConsentDialog } from "./ConsentDialog";
import { readExtracts } from "./extracts";

const UNNAMED = "—";

export function AssistedAnalysisDialog({ entries, selection, volumePath, lostVolume, onClose }: AnalysisDialogProps) {
  const { t, lang } = useI18n();
  const files = useMemo(() => filesOf(entries), [entries]);
  const shown = useMemo(() => files.slice(0, MAX_ITEMS), [files]);

  const { info, error: settingsError } = useAnalysisSettings();
  const [caseDir, setCaseDir] = useState<string | null>(null);
  const [caseState, setCaseState] = useState<CaseState>("none");
  const [includeText, setIncludeText] = useState(false);
  const [consentOpen, setConsentOpen] = useState(false);
  const [running, setRunning] = useState(false);
  const [reading, setReading] = useState(false); // the text extracts are being read
  const [error, setError] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [ticks, setTicks] = useState<Set<string>>(() => initialTicks(shown, entryKey, selection));

  const alive = useRef(true);
  const caseCheck = useRef(0); // the latest folder check; older answers are dropped
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  // A settings fetch that failed is shown as the dialog's error.
  useEffect(() => {
    if (settingsError !== null) setError(settingsError);
  }, [settingsError]);

  // A new result or error is brought into view inside the dialog.
  const resultRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (outcome || error) resultRef.current?.scrollIntoView({ block: outcome ? "start" : "nearest", behavior: "smooth" });
  }, [outcome, error]);

  const engine = info ? engineOf(info) : null;
  const ticked = shown.filter((e) => ticks.has(entryKey(e)));
  const runnable = canRun({ running, engine, caseState, tickedCount: ticked.length });

  const chooseCase = async () => {
    const dir = await openFolderDialog({ title: t("llmChooseCase") }).catch(() => null);
    if (!alive.current || !dir) return;
    const check = ++caseCheck.current;
    setCaseDir(dir);
    setOutcome(null);
    setError(null);
    setCaseState("checking");
    try {
      const verdict = await invoke("forensic_verify_log", { logPath: auditLogForCase(dir) });
      if (alive.current && check === caseCheck.current) setCaseState(caseStateOf(verdict));
    } catch {
      if (alive.current && check === caseCheck.current) setCaseState("missing");
    }
  };

  const analyse = async (withText: boolean, extracts: ReadonlyMap<number, string> = new Map()) => {
    if (!caseDir || !engine?.provider) return;
    const { items, names } = buildItems(ticked, fileKindOf, extracts);
    setRunning(true);
    setError(null);
    setOutcome(null);
    try {
      const result = await invoke("llm_analyze", {
        request: { caseDir, provider: engine.provider, items, includeText: withText },
      });
      if (alive.current) setOutcome({ result, names, extracts: extracts.size });
    } catch (err) {
      if (alive.current) setError(rejectionText(err));
    } finally {
      if (alive.current) setRunning(false);
    }
  };

  const run = () => {
    if (!runnable) return;
    if (includeText && engine?.textExtracts) setConsentOpen(true);
    else void analyse(false);
  };

  // With consent given: the ticked text files are read first; with no text
  // to send nothing is recorded or sent, and the dialog says why.
  const consentAndRun = async () => {
    setConsentOpen(false);
    if (!caseDir || !engine?.provider) return;
    setRunning(true);
    setError(null);
    setOutcome(null);
    setReading(true);
    const extracts = await readExtracts(ticked, { volumePath, lostVolume });
    if (!alive.current) return;
    setReading(false);
    if (extracts.size === 0) {
      setError(fill(t("llmNoExtracts"), { option: t("llmIncludeText") }));
      setRunning(false);
      return;
    }
    try {
      await invoke("llm_record_consent", { caseDir, provider: engine.provider, model: engine.model });
    } catch (err) {
      if (alive.current) {
        setError(rejectionText(err));
        setRunning(false);
      }
      return;
    }
    if (!alive.current) return;
    setRunning(false);
    await analyse(true, extracts);
  };

  const toggle = (e: ScanEntry, on: boolean) =>
    setTicks((prev) => {
      const next = new Set(prev);
      if (on) next.add(entryKey(e));
      else next.delete(entryKey(e));
      return next;
    });

  return (
    <>
      <Dialog
        open
        onClose={onClose}
        dismissible={false}
        width="max-w-3xl"
        testId="analysis-dialog"
        title={
          <div className="flex items-start gap-3">
            <span className="mt-0.5 inline-flex h-10 w-10 shrink-0 items-center justify-center rounded-xl bg-accent-50 text-accent-600">
              <Sparkles className="h-5 w-5" />
            </span>
            <div className="min-w-0">
              <h2 className="text-[17px] font-semibold text-surface-900">{t("llmAnalysisTitle")}</h2>
              <p className="mt-1 text-[13px] leading-5 text-surface-600">{t("llmAnalysisIntro")}</p>
            </div>
          </div>
        }
      >
        <div className="flex min-h-0 flex-1 flex-col gap-5 overflow-y-auto border-t border-surface-100 px-6 py-5">
          {/* The case folder */}
          <section className="flex flex-col gap-2">
            <div>
              <h3 className="text-[13.5px] font-semibold text-surface-900">{t("llmCaseFolder")}</h3>
              <p className="text-[12.5px] leading-5 text-surface-600">{t("llmCaseFolderHint")}</p>
            </div>
            <div className="flex items-center gap-3 rounded-xl border border-dashed border-surface-300 bg-surface-50 px-4 py-2.5">
              <FolderOpen className={`h-5 w-5 shrink-0 ${caseDir ? "text-accent-500" : "text-surface-400"}`} />
              <span
                className={`min-w-0 flex-1 truncate text-[13px] ${caseDir ? "font-mono text-surface-800" : "text-surface-600"}`}
                title={caseDir ?? undefined}
                data-testid="analysis-case-dir"
              >
                {caseDir ?? t("llmNoCaseFolder")}
              </span>
              {caseState === "checking" && <Loader2 className="h-4 w-4 animate-spin text-accent-500" />}
              <Button size="sm" onClick={chooseCase} disabled={running} icon={<FolderOpen className="h-4 w-4" />}>
                {t("llmChooseCase")}
              </Button>
            </div>
            <div data-testid="analysis-case-state" data-state={caseState}>
              {caseState === "ok" && (
                <p className="flex items-center gap-1.5 text-[13px] text-emerald-600 dark-tone:text-emerald-400">
                  <CheckCircle2 className="h-4 w-4" />
                  {t("llmCaseOk")}
                </p>
              )}
              {(caseState === "missing" || caseState === "broken") && (
                <p className="flex items-center gap-1.5 text-[13px] text-rose-600 dark-tone:text-rose-400">
                  <XCircle className="h-4 w-4 shrink-0" />
                  {caseState === "missing" ? t("llmCaseNoAuditLog") : t("llmCaseAuditBroken")}
                </p>
              )}
            </div>
          </section>

          {/* The engine */}
          {info && engine && (
            <section data-testid="analysis-engine">
              {!engine.provider ? (
                <Notice tone="amber">{t("llmNoEngine")}</Notice>
              ) : !engine.hasKey ? (
                <Notice tone="amber">{t("llmNoKey")}</Notice>
              ) : (
                <div className="flex items-center gap-2 text-[13.5px] text-surface-800">
                  <Bot className="h-4 w-4 text-accent-500" />
                  <span className="font-medium">{t("llmEngine")}:</span>
                  <span>{providerName(engine.provider)}</span>
                  <span className="text-surface-400">·</span>
                  <code className="rounded-md bg-surface-100 px-1.5 py-0.5 font-mono text-[12.5px]">{engine.model}</code>
                </div>
              )}
            </section>
          )}

          {/* The items */}
          <section className="flex flex-col gap-2">
            <div className="flex flex-wrap items-center gap-2">
              <h3 className="text-[13.5px] font-semibold text-surface-900">{t("llmItemsTitle")}</h3>
              <span className="rounded-full bg-accent-50 px-2 py-0.5 text-[12px] font-medium text-accent-700" data-testid="analysis-ticked">
                <span className="tabular-nums">{formatCount(ticked.length, lang)}</span> {t("llmItemsSelected")}
              </span>
              <span className="flex-1" />
              <Button size="sm" variant="ghost" disabled={running} onClick={() => setTicks(new Set(shown.map(entryKey)))}>
                {t("llmSelectShown")}
              </Button>
              <Button size="sm" variant="ghost" disabled={running} onClick={() => setTicks(new Set())}>
                {t("llmClearItems")}
              </Button>
            </div>
            {files.length > MAX_ITEMS && <Notice tone="amber">{t("llmItemsCap")}</Notice>}
            {files.length === 0 ? (
              <p className="rounded-xl border border-surface-200 px-4 py-6 text-center text-[13px] text-surface-600">
                {t("llmItemsNone")}
              </p>
            ) : (
              <ul className="max-h-52 overflow-y-auto rounded-xl border border-surface-200 bg-surface-0" data-testid="analysis-items">
                {shown.map((e) => {
                  const key = entryKey(e);
                  return (
                    <li key={key} className="border-b border-surface-100 px-3 py-1.5 last:border-b-0">
                      <CheckField checked={ticks.has(key)} onChange={(on) => toggle(e, on)} disabled={running}>
                        <span className="flex items-center gap-3">
                          <span className="min-w-0 flex-1 truncate">{e.name || UNNAMED}</span>
                          <span className="shrink-0 text-[12px] tabular-nums text-surface-600">{formatBytes(e.size)}</span>
                        </span>
                      </CheckField>
                    </li>
                  );
                })}
              </ul>
            )}
            <p className="text-[12px] leading-5 text-surface-600">{t("llmMetadataNote")}</p>
          </section>

          {/* Text extracts */}
          {info && engine && (
            <section>
              {engine.textExtracts ? (
                <CheckField
                  checked={includeText}
                  onChange={setIncludeText}
                  disabled={running}
                  hint={t("llmIncludeTextHint")}
                  testId="analysis-include-text"
                >
                  {t("llmIncludeText")}
                </CheckField>
              ) : (
                <p className="text-[12.5px] text-surface-600">{t("llmIncludeTextOff")}</p>
              )}
            </section>
          )}

          <Button
            variant="primary"
            size="lg"
            className="w-full"
            disabled={!runnable}
            onClick={run}
            icon={running ? <Loader2 className="h-4 w-4 animate-spin" /> : <Sparkles className="h-4 w-4" />}
            data-testid="analysis-run"
          >
            {reading ? t("llmReadingExtracts") : running ? t("llmRunning") : t("llmRun")}
          </Button>

          <div ref={resultRef} className="flex scroll-mt-2 flex-col gap-5 empty:hidden">
          {error && (
            <Notice tone="red" testId="analysis-error" icon={<ShieldAlert className="h-4 w-4 shrink-0 text-rose-500" />}>
              {error}
            </Notice>
          )}
          {outcome && <AnalysisResultView outcome={outcome} />}
          </div>
        </div>
        <div className="flex justify-end border-t border-surface-100 px-6 py-3">
          <Button onClick={onClose} data-testid="analysis-close">
            {t("llmClose")}
          </Button>
        </div>
      </Dialog>
      {consentOpen && engine?.provider && (
        <ConsentDialog
          providerName={providerName(engine.provider)}
          model={engine.model}
          onCancel={() => setConsentOpen(false)}
          onConfirm={() => void consentAndRun()}
        />
      )}
    </>
  );
}
