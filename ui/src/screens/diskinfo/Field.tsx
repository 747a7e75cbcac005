// One labelled value; a missing or empty value reads "Not available".
import { useI18n } from "../../frame/i18n";

export function Field({ label, value, code = false }: { label: string; value: string | number | null | undefined; code?: boolean }) {
  const { t } = useI18n();
  const missing = value === null || value === undefined || value === "";
  const text = missing ? t("diskInfoNotAvailable") : String(value);
  return (
    <div className="min-w-0">
      <div className="text-[11.5px] font-medium text-surface-400">{label}</div>
      <div
        className={`text-[13.5px] [overflow-wrap:anywhere] ${missing ? "text-surface-400" : "text-surface-900"} ${code && !missing ? "kd-name font-mono text-[12.5px]" : ""}`}
        title={text}
      >
        {text}
      </div>
    </div>
  );
}
