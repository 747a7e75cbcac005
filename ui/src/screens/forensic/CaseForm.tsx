// The inputs of an acquisition: the case, the examiner, the authority,
// notes, the examiner's confirmation and the case folder; Start hands them
// on once they are complete.  Everything is locked while a run goes on.
import { FolderOpen, Loader2, Play } from "lucide-react";
import { useState, type ReactNode } from "react";

import { openFolderDialog, type CaseFields } from "../../bridge";
import { useI18n } from "../../frame/i18n";
import { Button } from "../../ui/Button";
import { CheckField } from "../../ui/CheckField";
import { canStart, EMPTY_CASE } from "./forensicModel";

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

export function CaseForm({
  running,
  onStart,
}: {
  running: boolean;
  onStart: (destDir: string, fields: CaseFields) => void;
}) {
  const { t } = useI18n();
  const [fields, setFields] = useState<CaseFields>(EMPTY_CASE);
  const [consent, setConsent] = useState(false);
  const [destDir, setDestDir] = useState<string | null>(null);

  const set = (key: keyof CaseFields) => (e: { target: { value: string } }) =>
    setFields((f) => ({ ...f, [key]: e.target.value }));

  const chooseFolder = async () => {
    const dir = await openFolderDialog({ title: t("forensicChooseFolder") }).catch(() => null);
    if (dir) setDestDir(dir);
  };

  const ready = canStart({ running, consent, destDir, fields });
  const start = () => {
    if (ready && destDir) onStart(destDir, fields);
  };

  return (
    <>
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
        disabled={!ready}
        icon={running ? <Loader2 className="h-4 w-4 animate-spin" /> : <Play className="h-4 w-4" />}
        data-testid="forensic-start"
      >
        {t("forensicStart")}
      </Button>
    </>
  );
}
