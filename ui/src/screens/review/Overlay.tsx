// The page's dialog with the review's head (an icon, a title and a line
// under it), rendered into the body: rows of the virtual list are moved by
// transforms, which would otherwise pin a fixed layer to the row.
import type { ReactNode } from "react";
import { createPortal } from "react-dom";

import { Dialog } from "../../ui/Dialog";

export interface OverlayProps {
  onClose: () => void;
  closeLabel: string;
  title: ReactNode;
  subtitle?: ReactNode;
  icon?: ReactNode;
  // Controls at the right of the head, before the close button.
  aside?: ReactNode;
  width?: string; // a Tailwind max-width class
  testId?: string;
  role?: "dialog" | "alertdialog";
  // False while a question is open over this one: Escape and a click
  // outside then close only that question.
  dismissible?: boolean;
  children: ReactNode;
}

export function Overlay({ onClose, closeLabel, title, subtitle, icon, aside, width = "max-w-lg", testId, role, dismissible, children }: OverlayProps) {
  return createPortal(
    <Dialog
      open
      onClose={onClose}
      closeLabel={closeLabel}
      width={width}
      testId={testId}
      role={role}
      dismissible={dismissible}
      title={
        <div className="flex items-start gap-3">
          {icon && <div className="mt-0.5 shrink-0">{icon}</div>}
          <div className="min-w-0 flex-1">
            <h2 className="text-base font-semibold text-surface-900" data-testid="dialog-title">{title}</h2>
            {subtitle && <p className="mt-0.5 truncate text-sm text-surface-600">{subtitle}</p>}
          </div>
          {aside && <div className="shrink-0">{aside}</div>}
        </div>
      }
    >
      <div className="min-h-0 flex-1 overflow-auto border-t border-surface-150">{children}</div>
    </Dialog>,
    document.body,
  );
}
