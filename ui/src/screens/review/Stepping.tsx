// Going from one file of the list to the next inside a dialog: the arrow
// keys (left and up for the previous file, right and down for the next),
// and two buttons in the dialog's head for the same; and the dialog of one
// file of the list that has them (titled with the file's name).
import { ChevronLeft, ChevronRight, type LucideIcon } from "lucide-react";
import { useEffect, useRef, type ReactNode } from "react";

import { useI18n } from "../../frame/i18n";
import { Overlay } from "./Overlay";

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

export function FileDialog({
  name,
  subtitle,
  icon: Icon,
  closeLabel,
  width,
  testId,
  onClose,
  onPrevious,
  onNext,
  children,
}: {
  name: string;
  subtitle: ReactNode;
  icon: LucideIcon;
  closeLabel: string;
  width: string;
  testId: string;
  onClose: () => void;
  children: ReactNode;
} & SteppingProps) {
  const { t } = useI18n();
  useArrowKeys({ onPrevious, onNext });
  return (
    <Overlay
      onClose={onClose}
      closeLabel={closeLabel}
      title={<span className="kd-name block truncate">{name || t("unnamed")}</span>}
      subtitle={subtitle}
      width={width}
      testId={testId}
      icon={
        <span className="flex h-9 w-9 items-center justify-center rounded-full bg-accent-50 text-accent-600">
          <Icon className="h-5 w-5" />
        </span>
      }
      aside={<StepButtons onPrevious={onPrevious} onNext={onNext} />}
    >
      {children}
    </Overlay>
  );
}
