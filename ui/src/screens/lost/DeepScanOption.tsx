// The deep-scan choice of the lost-volumes tool, as the source selection
// offers it: a check box over the panels, and the confirmation asked before
// a deep scan of a found volume starts.
import { ScanSearch, TriangleAlert } from "lucide-react";

import { formatBytes } from "../../frame/format";
import { useI18n } from "../../frame/i18n";
import type { LostVolumeCandidate } from "../../frame/types";
import { Badge } from "../../ui/Badge";
import { Button } from "../../ui/Button";
import { CheckField } from "../../ui/CheckField";
import { Dialog } from "../../ui/Dialog";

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

export function DeepScanConfirm({
  target,
  disabled,
  onCancel,
  onStart,
}: {
  target: LostVolumeCandidate | null;
  disabled: boolean;
  onCancel: () => void;
  onStart: () => void;
}) {
  const { t } = useI18n();
  return (
    <Dialog
      open={target !== null}
      onClose={onCancel}
      closeLabel={t("settingsClose")}
      width="max-w-md"
      testId="lost-deep-confirm"
      title={
        <div className="flex items-center gap-3">
          <span className="flex h-9 w-9 items-center justify-center rounded-xl bg-amber-500/14 text-amber-600">
            <TriangleAlert className="h-5 w-5" />
          </span>
          <h2 className="text-[17px] font-semibold text-surface-900">{t("deepScanConfirmTitle")}</h2>
        </div>
      }
    >
      <div className="flex flex-col gap-3 px-6 pb-2 text-[14px] leading-6 text-surface-700">
        <p>
          {t("deepScanConfirmBody")} <span className="font-semibold tabular-nums">{formatBytes(target?.sizeBytes ?? 0)}</span>.
        </p>
      </div>
      <div className="flex justify-end gap-2 px-6 pt-3 pb-5">
        <Button variant="secondary" onClick={onCancel}>
          {t("cancel")}
        </Button>
        <Button variant="primary" onClick={onStart} disabled={disabled} data-testid="lost-deep-confirm-start">
          {t("deepScanStart")}
        </Button>
      </div>
    </Dialog>
  );
}
