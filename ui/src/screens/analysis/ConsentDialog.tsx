// Asks the examiner's consent before text extracts are sent; the consent is
// recorded in the case audit log by the caller.
import { TriangleAlert } from "lucide-react";
import { useState } from "react";

import { useI18n } from "../../frame/i18n";
import { fillConsentText } from "../../texts";
import { Button } from "../../ui/Button";
import { CheckField } from "../../ui/CheckField";
import { Dialog } from "../../ui/Dialog";

export function ConsentDialog({
  providerName,
  model,
  onCancel,
  onConfirm,
}: {
  providerName: string;
  model: string;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  const { t } = useI18n();
  const [agreed, setAgreed] = useState(false); // unticked each time it opens
  return (
    <Dialog
      open
      onClose={onCancel}
      role="alertdialog"
      width="max-w-md"
      testId="consent-dialog"
      title={
        <h2 className="flex items-center gap-2 text-[16px] font-semibold text-surface-900">
          <span className="inline-flex h-8 w-8 items-center justify-center rounded-lg bg-amber-500/15 text-amber-500">
            <TriangleAlert className="h-4 w-4" />
          </span>
          {t("llmConsentTitle")}
        </h2>
      }
    >
      <div className="flex flex-col gap-4 px-6 pb-5">
        <p className="text-[13.5px] leading-6 text-surface-700" data-testid="consent-body">
          {fillConsentText(t("llmConsentBody"), providerName, model)}
        </p>
        <CheckField checked={agreed} onChange={setAgreed} testId="consent-check">
          {t("llmConsentCheck")}
        </CheckField>
        <div className="flex justify-end gap-2 pt-1">
          <Button variant="ghost" onClick={onCancel}>
            {t("cancel")}
          </Button>
          <Button variant="warning" disabled={!agreed} onClick={onConfirm} data-testid="consent-confirm">
            {t("llmConsentConfirm")}
          </Button>
        </div>
      </div>
    </Dialog>
  );
}
