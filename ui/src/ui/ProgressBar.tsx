// A thin bar whose width follows a percentage, animated linearly.
import { motion } from "framer-motion";

export interface ProgressBarProps {
  percent: number;
  // The least width shown once the value is above 0 (so a start is visible).
  minVisible?: number;
  duration?: number;
  tone?: "accent" | "green" | "amber" | "red";
  height?: string;
  label?: string;
  striped?: boolean;
}

const TONES = {
  accent: "bg-gradient-to-r from-accent-400 to-accent-600",
  green: "bg-emerald-500",
  amber: "bg-amber-500",
  red: "bg-rose-500",
};

export function ProgressBar({
  percent,
  minVisible = 0,
  duration = 0.2,
  tone = "accent",
  height = "h-2",
  label,
  striped = false,
}: ProgressBarProps) {
  const clamped = Math.max(0, Math.min(100, Number.isFinite(percent) ? percent : 0));
  const width = clamped > 0 ? Math.max(minVisible, clamped) : 0;
  return (
    <div
      className={`w-full overflow-hidden rounded-full bg-surface-100 ${height}`}
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(clamped)}
    >
      <motion.div
        className={`relative h-full rounded-full ${TONES[tone]} ${striped ? "kd-bar-stripes" : ""}`}
        initial={false}
        animate={{ width: `${width}%` }}
        transition={{ duration, ease: "linear" }}
      />
    </div>
  );
}
