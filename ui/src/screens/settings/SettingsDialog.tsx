// The settings: every page setting is stored the moment it changes; the
// assisted-analysis section at the end keeps its edits until "Save settings".
import { motion } from "framer-motion";
import { FolderOpen, Gauge, Languages, Palette, ShieldAlert, X } from "lucide-react";
import type { ReactNode } from "react";

import { openFolderDialog } from "../../bridge";
import { useI18n } from "../../frame/i18n";
import { useSettings, type Theme } from "../../frame/settings";
import { formatCount } from "../../frame/format";
import { Checkbox } from "../../ui/Checkbox";
import { Dialog } from "../../ui/Dialog";
import { Segmented } from "../../ui/Segmented";
import { SmallButton } from "../../ui/SmallButton";
import { NO_LIMIT_MB_PER_SEC } from "../forensic/forensicModel";
import { AssistedSettingsSection } from "./AssistedSettingsSection";
import { activePreset, presetName, SPEED_PRESETS } from "./speedPresets";

export function SettingsDialog({ onClose }: { onClose: () => void }) {
  const { t, lang, setLang } = useI18n();
  const { settings, updateSettings } = useSettings();
  const current = activePreset(settings.scanSpeedLimitMbPerSec);

  const chooseFolder = async () => {
    let path: string | null = null;
    try {
      path = await openFolderDialog({
        title: t("settingsDefaultDestDir"),
        ...(settings.defaultDestDir ? { defaultPath: settings.defaultDestDir } : {}),
      });
    } catch {
      return;
    }
    if (typeof path === "string") updateSettings({ defaultDestDir: path });
  };

  const themes: { value: Theme; label: string }[] = [
    { value: "light", label: t("themeLight") },
    { value: "dark", label: t("themeDark") },
    { value: "midnight", label: t("themeMidnight") },
  ];

  return (
    <Dialog open onClose={onClose} labelledBy="settings-title" width="max-w-[600px]" testId="settings-dialog">
      <div className="flex items-center justify-between border-b border-surface-150 px-6 py-4">
        <h2 id="settings-title" className="text-lg font-semibold tracking-tight">
          {t("settingsTitle")}
        </h2>
        <button
          type="button"
          aria-label={t("settingsClose")}
          onClick={onClose}
          className="-mr-2 rounded-lg p-1.5 text-surface-400 hover:bg-surface-100 hover:text-surface-700"
        >
          <X className="h-4 w-4" />
        </button>
      </div>
      <div className="min-h-0 flex-1 space-y-6 overflow-y-auto px-6 py-5">
        <Section icon={<Palette className="h-4 w-4" />} title={t("settingsTheme")}>
          <Segmented
            testId="theme-choice"
            options={themes}
            value={settings.theme as Theme}
            onChange={(theme) => updateSettings({ theme })}
          />
        </Section>

        <Section icon={<Languages className="h-4 w-4" />} title={t("settingsLanguage")}>
          <Segmented
            testId="language-choice"
            options={[
              { value: "en" as const, label: "English" },
              { value: "it" as const, label: "Italiano" },
            ]}
            value={lang}
            onChange={(l) => setLang(l)}
          />
        </Section>

        <Section icon={<Gauge className="h-4 w-4" />} title={t("settingsScanSpeed")} hint={t("settingsScanSpeedHint")}>
          <div className="grid grid-cols-3 gap-2" data-testid="speed-presets">
            {SPEED_PRESETS.map((p) => {
              const on = current === p;
              return (
                <motion.button
                  key={p.mbPerSec}
                  type="button"
                  whileTap={{ scale: 0.98 }}
                  aria-pressed={on}
                  onClick={() => updateSettings({ scanSpeedLimitMbPerSec: p.mbPerSec })}
                  className={`rounded-xl border px-3 py-2.5 text-left transition-colors ${
                    on
                      ? "border-accent-500 bg-accent-50 ring-2 ring-accent-400/25"
                      : "border-surface-200 bg-surface-0 hover:border-surface-300 hover:bg-surface-50"
                  }`}
                >
                  <span className={`block text-sm font-medium ${on ? "text-accent-700" : "text-surface-900"}`}>
                    {presetName(p, lang)}
                  </span>
                  <span className="mt-0.5 block text-xs tabular-nums text-surface-600">
                    {p.mbPerSec >= NO_LIMIT_MB_PER_SEC ? "—" : `${formatCount(p.mbPerSec)} MB/s`}
                  </span>
                </motion.button>
              );
            })}
          </div>
        </Section>

        <Section
          icon={<FolderOpen className="h-4 w-4" />}
          title={t("settingsDefaultDestDir")}
          hint={t("settingsDefaultDestDirHint")}
        >
          <div className="flex items-center gap-2">
            <span
              className="min-w-0 flex-1 truncate rounded-lg border border-surface-200 bg-surface-50 px-3 py-2 font-mono text-xs text-surface-800"
              title={settings.defaultDestDir || undefined}
              data-testid="default-dest-dir"
            >
              {settings.defaultDestDir || "—"}
            </span>
            <SmallButton onClick={() => void chooseFolder()} testId="choose-dest-dir">{t("settingsChooseFolder")}</SmallButton>
            {settings.defaultDestDir !== "" && (
              <SmallButton onClick={() => updateSettings({ defaultDestDir: "" })} testId="clear-dest-dir">{t("settingsClear")}</SmallButton>
            )}
          </div>
        </Section>

        <label className="group flex cursor-pointer items-start gap-3 rounded-xl border border-amber-300/50 bg-amber-500/5 px-4 py-3">
          <Checkbox
            checked={settings.warnSameVolume}
            onChange={(v) => updateSettings({ warnSameVolume: v })}
            testId="warn-same-volume"
          />
          <span className="min-w-0">
            <span className="flex items-center gap-1.5 text-sm font-medium">
              <ShieldAlert className="h-4 w-4 text-amber-500" />
              {t("settingsWarnSameVolume")}
            </span>
            <span className="mt-0.5 block text-xs leading-relaxed text-surface-600">
              {t("settingsWarnSameVolumeHint")}
            </span>
          </span>
        </label>

        <AssistedSettingsSection />
      </div>
      <div className="border-t border-surface-150 bg-surface-50 px-6 py-3.5">
        <motion.button
          type="button"
          whileTap={{ scale: 0.99 }}
          onClick={onClose}
          data-testid="settings-close"
          className="w-full rounded-lg bg-accent-500 px-4 py-2 text-sm font-medium text-white shadow-sm hover:bg-accent-600"
        >
          {t("settingsClose")}
        </motion.button>
      </div>
    </Dialog>
  );
}

function Section({ icon, title, hint, children }: { icon: ReactNode; title: string; hint?: string; children: ReactNode }) {
  return (
    <section>
      <h3 className="mb-2 flex items-center gap-2 text-sm font-semibold text-surface-900">
        <span className="text-surface-400">{icon}</span>
        {title}
      </h3>
      {children}
      {hint && <p className="mt-2 text-xs leading-relaxed text-surface-600">{hint}</p>}
    </section>
  );
}
