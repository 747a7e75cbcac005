// The page frame shared by the tools: a small "Tools" line, the title, the
// text under it, then the tool's own content.
import type { ReactNode } from "react";

import { useI18n } from "./i18n";

export function ToolPage({ title, subtitle, children }: { title: string; subtitle: string; children?: ReactNode }) {
  const { t } = useI18n();
  return (
    <div className="mx-auto flex w-full max-w-6xl flex-col gap-6">
      <header>
        <div className="text-[11px] font-semibold tracking-[0.12em] text-accent-600 uppercase">{t("navTools")}</div>
        <h1 className="mt-1 text-[26px] font-semibold tracking-tight text-surface-900">{title}</h1>
        <p className="mt-1.5 max-w-3xl text-[14px] leading-6 text-surface-600">{subtitle}</p>
      </header>
      {children}
    </div>
  );
}
