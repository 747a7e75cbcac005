// A modal layer over the whole window: a dimmed backdrop (a click on it
// closes), a card that fades in, Escape closes.  Rendered into the body so
// that rows positioned by the virtual list do not clip it.
import { motion } from "framer-motion";
import { X } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";

export interface OverlayProps {
  onClose: () => void;
  closeLabel: string;
  title: ReactNode;
  subtitle?: ReactNode;
  icon?: ReactNode;
  width?: string; // a Tailwind max-width class
  testId?: string;
  children: ReactNode;
}

// Open layers, innermost last: Escape closes only the innermost.
const open: { current: () => void }[] = [];

export function Overlay({ onClose, closeLabel, title, subtitle, icon, width = "max-w-lg", testId, children }: OverlayProps) {
  const [layer] = useState(() => ({ current: onClose }));
  layer.current = onClose;
  useEffect(() => {
    open.push(layer);
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && open[open.length - 1] === layer) layer.current();
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      open.splice(open.indexOf(layer), 1);
    };
  }, [layer]);

  return createPortal(
    <motion.div
      className="fixed inset-0 z-50 flex items-center justify-center bg-slate-950/55 p-6 backdrop-blur-[2px]"
      initial={{ opacity: 0 }}
      animate={{ opacity: 1 }}
      transition={{ duration: 0.15 }}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
      data-testid={testId}
    >
      <motion.div
        role="dialog"
        aria-modal="true"
        className={`flex max-h-[calc(100vh-3rem)] w-full ${width} flex-col overflow-hidden rounded-2xl border border-surface-200 bg-surface-0 shadow-2xl`}
        initial={{ opacity: 0, y: 10, scale: 0.98 }}
        animate={{ opacity: 1, y: 0, scale: 1 }}
        transition={{ duration: 0.2, ease: "easeOut" }}
      >
        <header className="flex items-start gap-3 border-b border-surface-150 px-5 py-4">
          {icon && <div className="mt-0.5 shrink-0">{icon}</div>}
          <div className="min-w-0 flex-1">
            <h2 className="text-base font-semibold text-surface-900">{title}</h2>
            {subtitle && <p className="mt-0.5 truncate text-sm text-surface-600">{subtitle}</p>}
          </div>
          <button
            type="button"
            aria-label={closeLabel}
            title={closeLabel}
            onClick={onClose}
            className="-mr-1 rounded-lg p-1.5 text-surface-600 transition hover:bg-surface-100 hover:text-surface-900"
          >
            <X className="h-5 w-5" />
          </button>
        </header>
        <div className="min-h-0 flex-1 overflow-auto">{children}</div>
      </motion.div>
    </motion.div>,
    document.body,
  );
}
