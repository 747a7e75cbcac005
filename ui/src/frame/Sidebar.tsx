// The column at the left: the product, the three steps, the tools, and
// About and Settings at the foot.
import { motion } from "framer-motion";
import { FolderCheck, HardDrive, Info, Layers, Radar, Settings, Fingerprint, type LucideIcon } from "lucide-react";

import type { TextKey } from "../texts";
import { useI18n } from "./i18n";
import { LogoMark } from "./LogoMark";
import { PRODUCT_NAME } from "../version";
import { STEPS, stepReachable, type Step, type Tool, type WizardState } from "./wizard";

const STEP_ITEMS: Record<Step, { key: TextKey; icon: LucideIcon }> = {
  select: { key: "stepSelect", icon: HardDrive },
  scan: { key: "stepScan", icon: Radar },
  review: { key: "stepReview", icon: FolderCheck },
};

export interface SidebarProps {
  wizard: WizardState;
  onStep: (step: Step) => void;
  onTool: (tool: Exclude<Tool, null>) => void;
  onAbout: () => void;
  onSettings: () => void;
}

function NavButton({
  icon: Icon,
  label,
  active,
  disabled,
  onClick,
  badge,
  testId,
}: {
  icon: LucideIcon;
  label: string;
  active: boolean;
  disabled?: boolean;
  onClick: () => void;
  badge?: React.ReactNode;
  testId?: string;
}) {
  return (
    <motion.button
      type="button"
      whileTap={disabled ? undefined : { scale: 0.98 }}
      onClick={onClick}
      disabled={disabled}
      aria-current={active ? "step" : undefined}
      data-testid={testId}
      className={`group flex min-h-10 w-full items-center gap-3 rounded-xl px-3 py-1.5 text-left text-[13.5px] leading-[18px] font-medium transition-colors disabled:cursor-not-allowed ${
        active
          ? "bg-accent-500 text-white shadow-sm shadow-accent-500/30"
          : "text-surface-700 hover:bg-surface-100 disabled:text-surface-400 disabled:hover:bg-transparent"
      }`}
    >
      <Icon
        className={`h-[18px] w-[18px] shrink-0 ${active ? "text-white" : "text-surface-600 group-disabled:text-surface-300"}`}
        strokeWidth={1.9}
      />
      <span className="min-w-0 flex-1 [overflow-wrap:anywhere]">{label}</span>
      {badge}
    </motion.button>
  );
}

export function Sidebar({ wizard, onStep, onTool, onAbout, onSettings }: SidebarProps) {
  const { t } = useI18n();
  return (
    <aside
      className="column-gradient flex h-full w-[216px] shrink-0 flex-col border-r border-surface-200"
      aria-label={PRODUCT_NAME}
    >
      <div className="flex items-center gap-2.5 px-4 pt-5 pb-6">
        <LogoMark size={32} />
        <span className="text-[17px] font-semibold tracking-tight text-surface-900">{PRODUCT_NAME}</span>
      </div>

      <nav className="flex flex-col gap-1 px-3" aria-label={t("stepScan")}>
        {STEPS.map((step, i) => {
          const item = STEP_ITEMS[step];
          const active = wizard.step === step && wizard.tool === null;
          const disabled = !stepReachable(wizard, step) || (step === "select" && wizard.scanning);
          return (
            <NavButton
              key={step}
              icon={item.icon}
              label={t(item.key)}
              active={active}
              disabled={disabled}
              onClick={() => onStep(step)}
              testId={`step-${step}`}
              badge={
                step === "scan" && wizard.scanning ? (
                  <span className="relative flex h-2 w-2" aria-hidden>
                    <span className={`absolute inline-flex h-full w-full animate-ping rounded-full opacity-60 ${active ? "bg-white" : "bg-accent-400"}`} />
                    <span className={`relative inline-flex h-2 w-2 rounded-full ${active ? "bg-white" : "bg-accent-500"}`} />
                  </span>
                ) : (
                  <span
                    className={`text-[11px] tabular-nums ${active ? "text-white/80" : "text-surface-400"}`}
                    aria-hidden
                  >
                    {i + 1}
                  </span>
                )
              }
            />
          );
        })}
      </nav>

      <div className="mt-7 px-6 pb-2 text-[11px] font-semibold tracking-[0.08em] text-surface-400 uppercase">
        {t("navTools")}
      </div>
      <nav className="flex flex-col gap-1 px-3" aria-label={t("navTools")}>
        <NavButton
          icon={Layers}
          label={t("navLostVolumes")}
          active={wizard.tool === "lost"}
          onClick={() => onTool("lost")}
          testId="tool-lost"
        />
        <NavButton
          icon={Fingerprint}
          label={t("navForensic")}
          active={wizard.tool === "forensic"}
          onClick={() => onTool("forensic")}
          testId="tool-forensic"
        />
      </nav>

      <div className="mt-auto flex flex-col gap-1 border-t border-surface-200 px-3 py-3">
        <NavButton icon={Info} label={t("about")} active={false} onClick={onAbout} testId="open-about" />
        <NavButton icon={Settings} label={t("settingsTitle")} active={false} onClick={onSettings} testId="open-settings" />
      </div>
    </aside>
  );
}
