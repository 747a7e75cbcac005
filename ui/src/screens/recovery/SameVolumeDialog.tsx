// The question asked before anything is saved onto the volume being
// recovered from: by the recovery bar, and by the streams dialog.
import { TriangleExclamationPoint } from "lucide-react";

import { shownPath } from "../../frame/entries";
import { useI18n } from "../../frame/i18n";
import { Button } from "../../ui/Button";
import { Overlay } from "../review/Overlay";

export function SameVolumeDialog({ folder, onCancel, onProceed }: { folder: string; onCancel: () => void; onProceed: () => void }) {
  const { t } = useI18n();
  return (
    <Overlay
      onClose={onCancel}
      closeLabel={t("close")}
      title={t("sameVolumeTitle")}
      subtitle={<span className="kd-name font-mono text-xs">{shownPath(folder)}</span>}
      icon={
        <span className="flex h-9 w-9 items-center justify-center rounded-full bg-amber-500/15 text-amber-600">
          <TriangleExclamationPoint className="h-5 w-5" />
        </span>
      }
      width="max-w-md"
      testId="same-volume-dialog"
      role="alertdialog"
    >
      <p className="px-5 pt-4 text-sm leading-relaxed text-surface-700">{t("sameVolumeBody")}</p>
      <div className="flex justify-end gap-2 px-5 py-4">
        <Button onClick={onCancel}>{t("cancel")}</Button>
        <Button variant="warning" onClick={onProceed} data-testid="same-volume-proceed">
          {t("sameVolumeProceed")}
        </Button>
      </div>
    </Overlay>
  );
}
