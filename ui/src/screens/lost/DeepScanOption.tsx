// The deep-scan choice of the lost-volumes tool, as the source selection
// offers it: a check box over the panels (the confirmation asked before a
// deep scan of a found volume starts is ../select/DeepScanConfirm.tsx).
import { ScanSearch } from "lucide-react";

import { useI18n } from "../../frame/i18n";
import { Badge } from "../../ui/Badge";
import { CheckField } from "../../ui/CheckField";

export function DeepScanOption({
  deep,
  onChange,
  disabled,
}: {
  deep: boolean;
  onChange: (deep: boolean) => void;
  disabled: boolean;
}) {
  const { t } = useI18n();
  return (
    <div className="rounded-xl border border-surface-200 bg-surface-0 px-3.5 py-3 shadow-sm">
      <CheckField
        checked={deep}
        onChange={onChange}
        disabled={disabled}
        testId="lost-deep-toggle"
        hint={
          <>
            <span className="block">{t("deepModeDescription")}</span>
            <span className="mt-1 block text-surface-400">{t("deepModeFormats")}</span>
            {deep && <span className="mt-1.5 block font-medium text-amber-600">{t("deepScanLongWarning")}</span>}
          </>
        }
      >
        <span className="flex items-center gap-2 text-[13.5px] font-semibold text-surface-900">
          <ScanSearch className="h-4.5 w-4.5 shrink-0 text-accent-600" strokeWidth={1.8} />
          {t("deepMode")}
          <Badge tone="accent">{t("deepModeBadge")}</Badge>
        </span>
      </CheckField>
    </div>
  );
}
