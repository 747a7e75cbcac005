// A modal dialog over the whole window: a dimmed backdrop and a card, shown
// whole in the first frame after the click; Escape and a click on the
// backdrop close it (a click inside does not).  Focus moves into the dialog
// when it opens.
//
// Nothing fades or moves in: in a window painted in software (WebKitGTK
// without a GPU) a frame with a dialog over the page costs 30 to 300 ms on
// a busy machine, and each frame of even a 150 ms fade is such a frame, so
// the fade alone took the dialog past a third of a second there.  Nothing
// behind the backdrop is blurred either (a blur is redrawn at every frame).
import { X } from "lucide-react";
import { useEffect, useId, useRef, type ReactNode } from "react";

export interface DialogProps {
  open: boolean;
  onClose: () => void;
  title?: ReactNode;
  // The close button's accessible label; no X button when absent.
  closeLabel?: string;
  // Whether Escape and a click outside close the dialog (default true).
  dismissible?: boolean;
  role?: "dialog" | "alertdialog";
  width?: string;
  children: ReactNode;
  testId?: string;
  labelledBy?: string;
}

export function Dialog({
  open,
  onClose,
  title,
  closeLabel,
  dismissible = true,
  role = "dialog",
  width = "max-w-lg",
  children,
  testId,
  labelledBy,
}: DialogProps) {
  const titleId = useId();
  const panel = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && dismissible) {
        e.stopPropagation();
        closeRef.current();
      }
    };
    window.addEventListener("keydown", onKey);
    const previous = document.activeElement as HTMLElement | null;
    queueMicrotask(() => panel.current?.focus());
    return () => {
      window.removeEventListener("keydown", onKey);
      // Back where the keyboard was, without scrolling there: the list
      // behind may have moved on (the arrow keys go through it).
      previous?.focus?.({ preventScroll: true });
    };
  }, [open, dismissible]);

  if (!open) return null;
  return (
    <div
      className="bg-overlay fixed inset-0 z-50 flex items-center justify-center p-6"
      onMouseDown={(e) => {
        if (dismissible && e.target === e.currentTarget) onClose();
      }}
    >
      <div
        ref={panel}
        role={role}
        aria-modal="true"
        aria-labelledby={labelledBy ?? (title ? titleId : undefined)}
        tabIndex={-1}
        data-testid={testId}
        className={`card shadow-card-lg relative flex max-h-[calc(100vh-48px)] w-full flex-col overflow-hidden outline-none ${width}`}
      >
        {(title || closeLabel) && (
          <div className="flex items-start gap-3 px-6 pt-5 pb-3">
            <div id={titleId} className="min-w-0 flex-1">
              {title}
            </div>
            {closeLabel && (
              <button
                type="button"
                aria-label={closeLabel}
                title={closeLabel}
                onClick={onClose}
                className="-mr-2 inline-flex h-8 w-8 items-center justify-center rounded-lg text-surface-600 hover:bg-surface-100 hover:text-surface-900"
              >
                <X className="h-4 w-4" />
              </button>
            )}
          </div>
        )}
        {children}
      </div>
    </div>
  );
}
