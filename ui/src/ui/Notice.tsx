// A coloured status box with an icon: warnings, errors, neutral notes.
import { AlertTriangle, CheckCircle2, Info, ShieldAlert, ShieldCheck } from "lucide-react";
import type { ReactNode } from "react";

export type NoticeTone = "amber" | "red" | "neutral" | "green" | "blue";

const STYLES: Record<NoticeTone, string> = {
  amber: "border-amber-500/30 bg-amber-500/10 text-amber-900 dark-tone:text-amber-100",
  red: "border-rose-500/30 bg-rose-500/10 text-rose-800 dark-tone:text-rose-100",
  neutral: "border-surface-200 bg-surface-50 text-surface-700",
  green: "border-emerald-500/30 bg-emerald-500/10 text-emerald-900 dark-tone:text-emerald-100",
  blue: "border-sky-500/30 bg-sky-500/10 text-sky-900 dark-tone:text-sky-100",
};

const ICONS: Record<NoticeTone, ReactNode> = {
  amber: <AlertTriangle className="h-4 w-4 shrink-0 text-amber-500" />,
  red: <ShieldAlert className="h-4 w-4 shrink-0 text-rose-500" />,
  neutral: <ShieldCheck className="h-4 w-4 shrink-0 text-emerald-500" />,
  green: <CheckCircle2 className="h-4 w-4 shrink-0 text-emerald-500" />,
  blue: <Info className="h-4 w-4 shrink-0 text-sky-500" />,
};

export function Notice({
  tone,
  children,
  icon,
  testId,
  role,
  className = "",
}: {
  tone: NoticeTone;
  children: ReactNode;
  icon?: ReactNode;
  testId?: string;
  role?: "alert" | "status";
  className?: string;
}) {
  return (
    <div
      role={role ?? (tone === "red" ? "alert" : undefined)}
      data-testid={testId}
      className={`flex items-start gap-2.5 rounded-xl border px-3.5 py-2.5 text-[13px] leading-5 ${STYLES[tone]} ${className}`}
    >
      <span className="mt-0.5">{icon ?? ICONS[tone]}</span>
      <div className="min-w-0 flex-1 break-words">{children}</div>
    </div>
  );
}
