// The compact button of the settings rows: plain, primary or danger.
import { motion } from "framer-motion";
import type { ReactNode } from "react";

const TONES = {
  plain: "border border-surface-200 bg-surface-0 text-surface-800 hover:bg-surface-100",
  primary: "bg-accent-500 text-white shadow-sm hover:bg-accent-600",
  danger: "border border-rose-300/60 bg-surface-0 text-rose-600 hover:bg-rose-500/10",
};

export function SmallButton({
  onClick,
  disabled,
  children,
  tone = "plain",
  testId,
}: {
  onClick: () => void;
  disabled?: boolean;
  children: ReactNode;
  tone?: keyof typeof TONES;
  testId?: string;
}) {
  return (
    <motion.button
      type="button"
      whileTap={disabled ? undefined : { scale: 0.97 }}
      disabled={disabled}
      onClick={onClick}
      data-testid={testId}
      className={`inline-flex shrink-0 items-center gap-1.5 rounded-lg px-3 py-1.5 text-sm font-medium disabled:cursor-not-allowed disabled:opacity-50 ${TONES[tone]}`}
    >
      {children}
    </motion.button>
  );
}
