// The drive's health record and the warnings the back end derived from it.
import { ShieldCheck, TriangleAlert } from "lucide-react";

import { formatBytes, formatCount } from "../../frame/format";
import { useI18n } from "../../frame/i18n";
import { Notice } from "../../ui/Notice";
import { Field } from "./Field";
import type { SmartHealth } from "../../bridge";
import { criticalWarningText, unavailableText, warningText } from "./smart";

export function SmartPanel({ smart, warnings }: { smart: SmartHealth; warnings: string[] }) {
  const { t, lang } = useI18n();
  const n = (v: number | null | undefined) => (v === null || v === undefined ? null : formatCount(v, lang));
  const temp = (v: number | null | undefined) => (v === null || v === undefined ? null : `${v} °C`);

  if (smart.kind === "unavailable") {
    const shown = unavailableText(smart.reason, smart.detail, t);
    return (
      <div className="flex flex-col gap-3" data-testid="smart-panel" data-kind="unavailable">
        <div className="rounded-xl border border-surface-200 bg-surface-50 px-4 py-3 text-[13px] text-surface-700">
          <p data-testid="smart-unavailable">{shown.text}</p>
          {shown.detail && (
            <div className="mt-1 font-mono text-[11.5px] break-all text-surface-600" data-testid="smart-detail">
              {shown.detail}
            </div>
          )}
        </div>
      </div>
    );
  }
  return (
    <div className="flex flex-col gap-3" data-testid="smart-panel" data-kind={smart.kind}>
      {warnings.length === 0 ? (
        <Notice tone="green" icon={<ShieldCheck className="h-4 w-4 text-emerald-500" />}>
          {t("smartOk")}
        </Notice>
      ) : (
        <Notice tone="amber" icon={<TriangleAlert className="h-4 w-4 text-amber-500" />}>
          <div className="font-semibold">{t("smartWarningsTitle")}</div>
          <ul className="mt-1 list-disc pl-4">
            {warnings.map((w, i) => (
              <li key={i}>{warningText(w, t)}</li>
            ))}
          </ul>
        </Notice>
      )}
      {smart.kind === "nvme" && (
        <div className="grid grid-cols-3 gap-x-6 gap-y-3">
          <Field label={t("smartCriticalWarning")} value={criticalWarningText(smart.critical_warning, t("smartNone"))} />
          <Field label={t("smartTemperature")} value={temp(smart.temperature_c)} />
          <Field label={t("smartWear")} value={`${smart.percentage_used}%`} />
          <Field
            label={t("smartSpare")}
            value={`${smart.available_spare_pct}% (${t("smartThreshold")} ${smart.spare_threshold_pct}%)`}
          />
          <Field label={t("smartPowerOnHours")} value={n(smart.power_on_hours)} />
          <Field label={t("smartPowerCycles")} value={n(smart.power_cycles)} />
          <Field label={t("smartDataRead")} value={formatBytes(smart.data_read_bytes)} />
          <Field label={t("smartDataWritten")} value={formatBytes(smart.data_written_bytes)} />
          <Field label={t("smartUnsafeShutdowns")} value={n(smart.unsafe_shutdowns)} />
          <Field label={t("smartMediaErrors")} value={n(smart.media_errors)} />
        </div>
      )}
      {smart.kind === "ata" && (
        <>
          {!smart.checksum_ok && <Notice tone="amber">{t("smartChecksum")}</Notice>}
          <div className="grid grid-cols-3 gap-x-6 gap-y-3">
            <Field label={t("smartTemperature")} value={temp(smart.temperature_c)} />
            <Field label={t("smartPowerOnHours")} value={n(smart.power_on_hours)} />
            <Field label={t("smartPowerCycles")} value={n(smart.power_cycles)} />
            <Field label={t("smartReallocated")} value={n(smart.reallocated_sectors)} />
            <Field label={t("smartPending")} value={n(smart.pending_sectors)} />
            <Field label={t("smartOfflineUncorrectable")} value={n(smart.offline_uncorrectable)} />
          </div>
          {smart.attributes.length > 0 && (
            <div className="max-h-56 overflow-y-auto rounded-xl border border-surface-200" data-testid="smart-attributes">
              <table className="w-full text-[12.5px]">
                <thead className="sticky top-0 bg-surface-50 text-left text-surface-600">
                  <tr>
                    <th className="px-3 py-1.5 font-medium">{t("smartAttrId")}</th>
                    <th className="px-3 py-1.5 font-medium">{t("smartAttrValue")}</th>
                    <th className="px-3 py-1.5 font-medium">{t("smartAttrWorst")}</th>
                    <th className="px-3 py-1.5 text-right font-medium">{t("smartAttrRaw")}</th>
                  </tr>
                </thead>
                <tbody className="divide-y divide-surface-100 font-mono">
                  {smart.attributes.map((a, i) => (
                    <tr key={i}>
                      <td className="px-3 py-1">{a.id}</td>
                      <td className="px-3 py-1">{a.value}</td>
                      <td className="px-3 py-1">{a.worst}</td>
                      <td className="px-3 py-1 text-right">{String(a.raw)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          )}
        </>
      )}
      <p className="text-[12px] leading-5 text-surface-400">{t("smartDisclaimer")}</p>
    </div>
  );
}
