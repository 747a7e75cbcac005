// The question asked before anything is saved onto the volume being
// recovered from: by the recovery bar, and by the streams dialog.
import { TriangleExclamationPoint } from "lucide-react";

import { Button } from "../../ui/Button";
import { Overlay } from "../review/Overlay";

export const SAME_VOLUME_TITLE = "Same drive as source";
export const SAME_VOLUME_BODY =
  "The folder you chose is on the same drive you're recovering from. Saving here risks overwriting other deleted files that are still recoverable — including ones not yet selected. If this is your only drive, you can proceed anyway, but using a USB drive or a second disk is safer whenever possible.";

export function SameVolumeDialog({ folder, onCancel, onProceed }: { folder: string; onCancel: () => void; onProceed: () => void }) {
  return (
    <Overlay
      onClose={onCancel}
      closeLabel="Close"
      title={SAME_VOLUME_TITLE}
      subtitle={<span className="font-mono text-xs">{folder}</span>}
      icon={
        <span className="flex h-9 w-9 items-center justify-center rounded-full bg-amber-500/15 text-amber-600">
          <TriangleExclamationPoint className="h-5 w-5" />
        </span>
      }
      width="max-w-md"
      testId="same-volume-dialog"
      role="alertdialog"
    >
      <p className="px-5 pt-4 text-sm leading-relaxed text-surface-700">{SAME_VOLUME_BODY}</p>
      <div className="flex justify-end gap-2 px-5 py-4">
        <Button onClick={onCancel}>Cancel</Button>
        <Button variant="warning" onClick={onProceed} data-testid="same-volume-proceed">
          Save anyway
        </Button>
      </div>
    </Overlay>
  );
}
