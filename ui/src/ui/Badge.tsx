// Small coloured labels.
import type { ReactNode } from "react";

import { filesystemLabel, filesystemTone, type BadgeTone } from "../frame/labels";

export type Tone = BadgeTone | "accent" | "red" | "blue";

const TONES: Record<Tone, string> = {
  green: "bg-emerald-500/12 text-emerald-700 ring-emerald-600/20 dark-tone:text-emerald-300",
  amber: "bg-amber-500/14 text-amber-700 ring-amber-600/25 dark-tone:text-amber-300",
  violet: "bg-violet-500/12 text-violet-700 ring-violet-600/20 dark-tone:text-violet-300",
  grey: "bg-surface-100 text-surface-600 ring-surface-300/60",
  accent: "bg-accent-50 text-accent-700 ring-accent-400/30",
  red: "bg-rose-500/12 text-rose-700 ring-rose-600/20 dark-tone:text-rose-300",
  blue: "bg-sky-500/12 text-sky-700 ring-sky-600/20 dark-tone:text-sky-300",
};

export function Badge({
  tone = "grey",
  children,
  title,
  className = "",
  "data-testid": testId,
}: {
  tone?: Tone;
  children: ReactNode;
  title?: string;
  className?: string;
  "data-testid"?: string;
}) {
  return (
    <span
      title={title}
      data-testid={testId}
      className={`inline-flex items-center gap-1 rounded-md px-1.5 py-0.5 text-[11px] leading-4 font-semibold tracking-wide ring-1 ring-inset ${TONES[tone]} ${className}`}
    >
      {children}
    </span>
  );
}

// The file-system badge: NTFS green, FAT amber, exFAT violet, others grey.
export function FsBadge({ fs }: { fs: string | null | undefined }) {
  return <Badge tone={filesystemTone(fs)}>{filesystemLabel(fs)}</Badge>;
}
