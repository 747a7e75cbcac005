// The outcome of one analysis: where it came from, what it cost, and the
// hypotheses that passed the checks beside the claims that did not.
import { motion } from "framer-motion";
import { Ban, Info, Lightbulb } from "lucide-react";
import type { ReactNode } from "react";

import { formatCount } from "../../frame/format";
import { fill } from "../../texts/screenTexts";
import { useI18n } from "../../frame/i18n";
import { Badge } from "../../ui/Badge";
import type { AnalyzeResult } from "../../bridge";
import { confidenceText, costText, providerName, reasonText } from "./analysisModel";

export interface Outcome {
  result: AnalyzeResult;
  names: Map<string, string>; // item id -> file name, of the run that produced it
  extracts: number; // items of the run that carried a text extract
}

const CONFIDENCE_TONE: Record<string, "green" | "amber" | "grey"> = { high: "green", medium: "amber", low: "grey" };

function Cell({ label, children, span = 1 }: { label: string; children: ReactNode; span?: 1 | 2 }) {
  return (
    <div className={`min-w-0 rounded-lg border border-surface-200 bg-surface-0 px-3 py-2 ${span === 2 ? "col-span-2" : ""}`}>
      <div className="text-[11.5px] font-medium text-surface-600">{label}</div>
      <div className="mt-0.5 truncate text-[13.5px] font-medium text-surface-900">{children}</div>
    </div>
  );
}

export function AnalysisResultView({ outcome }: { outcome: Outcome }) {
  const { t, lang } = useI18n();
  const r = outcome.result;
  const { accepted, rejected } = r.validated;
  return (
    <motion.div
      initial={{ opacity: 0, y: 8 }}
      animate={{ opacity: 1, y: 0 }}
      transition={{ duration: 0.25, ease: "easeOut" }}
      className="flex flex-col gap-4"
      aria-live="polite"
      data-testid="analysis-result"
    >
      <div
        className={`flex items-center gap-2 text-[13px] ${r.fromCache ? "text-sky-600 dark-tone:text-sky-300" : "text-surface-700"}`}
        data-testid="analysis-source"
        data-cache={r.fromCache ? "hit" : "miss"}
      >
        <Info className="h-4 w-4 shrink-0" />
        {r.fromCache ? t("llmCacheHit") : t("llmCacheMiss")}
      </div>
      {outcome.extracts > 0 && (
        <p className="-mt-2 text-[13px] text-surface-700" data-testid="analysis-extracts">
          {fill(t("llmExtractsSent"), { count: formatCount(outcome.extracts, lang), total: formatCount(outcome.names.size, lang) })}
        </p>
      )}

      <div className="grid grid-cols-4 gap-2">
        <Cell label={t("llmEngine")} span={2}>
          {providerName(r.provider)} · <span className="font-mono text-[12.5px]">{r.model}</span>
        </Cell>
        <Cell label={t("llmTokensIn")}>
          <span className="tabular-nums">{formatCount(r.promptTokens, lang)}</span>
        </Cell>
        <Cell label={t("llmTokensOut")}>
          <span className="tabular-nums">{formatCount(r.completionTokens, lang)}</span>
        </Cell>
        <Cell label={t("llmCost")}>
          <span className="tabular-nums" data-testid="analysis-cost">
            {costText(r.costMicroUsd)}
          </span>
        </Cell>
        <Cell label={t("llmRedactions")}>
          <span className="tabular-nums">{formatCount(r.redactions, lang)}</span>
        </Cell>
        <Cell label={t("llmPromptVersion")} span={2}>
          <span className="font-mono text-[12.5px]">{r.promptVersion}</span>
        </Cell>
        <div className="col-span-4 min-w-0 rounded-lg border border-surface-200 bg-surface-0 px-3 py-2">
          <div className="text-[11.5px] font-medium text-surface-600">{t("llmPayloadHash")}</div>
          <code className="mt-0.5 block font-mono text-[12px] break-all text-surface-900" data-testid="analysis-payload-hash">
            {r.payloadSha256}
          </code>
        </div>
      </div>

      <section className="flex flex-col gap-2" data-testid="analysis-accepted">
        <div className="flex flex-wrap items-center gap-2">
          <h3 className="flex items-center gap-1.5 text-[14px] font-semibold text-surface-900">
            <Lightbulb className="h-4 w-4 text-amber-500" />
            {t("llmAccepted")}
          </h3>
          <Badge tone="amber">{t("llmUnverified")}</Badge>
        </div>
        <p className="text-[12.5px] leading-5 text-surface-600">{t("llmUnverifiedNote")}</p>
        {accepted.length === 0 && <p className="text-[13px] text-surface-600 italic">{t("llmNoneAccepted")}</p>}
        {accepted.map((h, i) => (
          <article key={i} className="rounded-xl border border-amber-500/30 bg-amber-500/5 px-4 py-3" data-testid="hypothesis">
            <div className="flex items-center gap-2 text-[12px] text-surface-600">
              {t("llmConfidence")}:{" "}
              <Badge tone={CONFIDENCE_TONE[h.confidence] ?? "grey"}>{confidenceText(h.confidence, t)}</Badge>
            </div>
            <p className="mt-1.5 text-[14px] leading-6 text-surface-900">{h.claim}</p>
            <div className="mt-2 flex flex-wrap items-center gap-1.5 text-[12px] text-surface-600">
              <span>{t("llmEvidenceCited")}:</span>
              {h.evidence_refs.map((id) => (
                <span
                  key={id}
                  title={id}
                  className="max-w-[240px] truncate rounded-full bg-surface-100 px-2 py-0.5 font-mono text-[11.5px] text-surface-800 ring-1 ring-surface-200"
                  data-testid="evidence-chip"
                >
                  {outcome.names.get(id) ?? id}
                </span>
              ))}
            </div>
          </article>
        ))}
      </section>

      {rejected.length > 0 && (
        <section className="flex flex-col gap-2" data-testid="analysis-rejected">
          <h3 className="flex items-center gap-1.5 text-[14px] font-semibold text-surface-900">
            <Ban className="h-4 w-4 text-rose-500" />
            {t("llmRejected")}
          </h3>
          <p className="text-[12.5px] leading-5 text-surface-600">{t("llmRejectedNote")}</p>
          {rejected.map((h, i) => (
            <div key={i} className="flex items-start gap-3 rounded-xl border border-rose-500/25 bg-rose-500/5 px-4 py-2.5" data-testid="rejection">
              <Badge tone="red" className="mt-0.5 shrink-0">
                {reasonText(h.reason, t)}
              </Badge>
              <p className="min-w-0 flex-1 text-[13px] leading-5 break-words text-surface-700 line-through decoration-rose-400/50">
                {h.claim.trim() === "" ? "—" : h.claim}
              </p>
            </div>
          ))}
        </section>
      )}
    </motion.div>
  );
}
