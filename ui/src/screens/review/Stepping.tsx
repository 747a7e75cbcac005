// Going from one file of the list to the next inside a dialog: the arrow
// keys (left and up for the previous file, right and down for the next),
// and two buttons in the dialog's head for the same.
import { ChevronLeft, ChevronRight } from "lucide-react";
import { useEffect, useRef } from "react";

import { useI18n } from "../../frame/i18n";

export interface SteppingProps {
  onPrevious: (() => void) | null; // null: the list's first file
  onNext: (() => void) | null;
}

// Keys typed into a field or handled by a player stay theirs.
function ownsArrows(target: EventTarget | null): boolean {
  return target instanceof HTMLElement && target.closest("input, textarea, select, video, audio, iframe, [contenteditable]") !== null;
}

export function useArrowKeys({ onPrevious, onNext }: SteppingProps, active = true): void {
  const latest = useRef({ onPrevious, onNext });
  latest.current = { onPrevious, onNext };
  useEffect(() => {
    if (!active) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey || ownsArrows(e.target)) return;
      const go = e.key === "ArrowLeft" || e.key === "ArrowUp" ? latest.current.onPrevious : e.key === "ArrowRight" || e.key === "ArrowDown" ? latest.current.onNext : undefined;
      if (go === undefined) return;
      e.preventDefault();
      go?.();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [active]);
}

const stepClass =
  "inline-flex h-8 w-8 items-center justify-center rounded-lg text-surface-600 hover:bg-surface-100 hover:text-surface-900 disabled:cursor-default disabled:opacity-35 disabled:hover:bg-transparent";

export function StepButtons({ onPrevious, onNext }: SteppingProps) {
  const { t } = useI18n();
  return (
    <div className="flex items-center gap-0.5" title={t("previewKeys")}>
      <button type="button" className={stepClass} onClick={() => onPrevious?.()} disabled={!onPrevious} aria-label={t("previewPrevious")} data-testid="step-previous">
        <ChevronLeft className="h-4 w-4" />
      </button>
      <button type="button" className={stepClass} onClick={() => onNext?.()} disabled={!onNext} aria-label={t("previewNext")} data-testid="step-next">
        <ChevronRight className="h-4 w-4" />
      </button>
    </div>
  );
}
