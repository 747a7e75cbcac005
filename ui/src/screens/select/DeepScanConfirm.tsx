// The confirmation asked before a deep scan starts, from the source selection
// and from the lost-volumes tool: the size to be read and, for a volume with
// TRIM on, the note that TRIM-erased data cannot come back.
import { TriangleAlert } from "lucide-react";

import { formatBytes } from "../../frame/format";
import { useI18n } from "../../frame/i18n";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";

export function DeepScanConfirm({
  open,
  sizeBytes,
  trimNote = false,
  disabled,
  onCancel,
  onStart,
  testId,
}: {
  open: boolean;
  sizeBytes: number;
  trimNote?: boolean;
  disabled: boolean;
  onCancel: () => void;
  onStart: () => void;
  // The dialog's; its start button is `${testId}-start`.
  testId: string;
}) {
  const { t } = useI18n();
  return (
    <Dialog
      open={open}
      onClose={onCancel}
      closeLabel={t("settingsClose")}
      width="max-w-md"
      testId={testId}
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
          {t("deepScanConfirmBody")} <span className="font-semibold tabular-nums">{formatBytes(sizeBytes)}</span>.
        </p>
        {trimNote && <p className="text-amber-700">{t("trimDeepNote")}</p>}
      </div>
      <div className="flex justify-end gap-2 px-6 pt-3 pb-5">
        <Button variant="secondary" onClick={onCancel}>
          {t("cancel")}
        </Button>
        <Button variant="primary" onClick={onStart} disabled={disabled} data-testid={`${testId}-start`}>
          {t("deepScanStart")}
        </Button>
      </div>
    </Dialog>
  );
}
