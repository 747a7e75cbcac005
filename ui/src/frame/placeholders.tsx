// Stand-ins for the screens that other folders provide, until they land.
import { FolderCheck, Info } from "lucide-react";

import { Button } from "../ui/Button";
import { Dialog } from "../ui/Dialog";
import { PRODUCT_NAME, VERSION } from "../version";
import { formatBytes } from "./format";
import { useI18n } from "./i18n";
import { LogoMark } from "./LogoMark";
import type { AnalysisDialogProps, DialogSlotProps, LostVolumesToolProps, ReviewScreenProps, UpdateInfo } from "./screenProps";
import { useSettings } from "./settings";
import { ToolPage } from "./ToolPage";

export function PlaceholderReview({ entries }: ReviewScreenProps) {
  const { t } = useI18n();
  const files = entries.filter((e) => !e.is_dir);
  return (
    <div className="mx-auto flex max-w-5xl flex-col gap-4" data-testid="review-placeholder">
      <div className="flex items-baseline gap-2">
        <FolderCheck className="h-5 w-5 self-center text-accent-500" />
        <span className="text-2xl font-semibold tabular-nums" data-testid="review-count">
          {files.length}
        </span>
        <span className="text-surface-600">{t("resultCandidates")}</span>
      </div>
      <div className="card divide-y divide-surface-100">
        {files.slice(0, 200).map((e, i) => (
          <div key={i} className="flex items-center gap-3 px-4 py-2 text-sm">
            <span className="min-w-0 flex-1 truncate">{e.name || "(unnamed)"}</span>
            <span className="truncate text-surface-400">{e.path}</span>
            <span className="w-20 text-right tabular-nums text-surface-600">{formatBytes(e.size)}</span>
          </div>
        ))}
      </div>
    </div>
  );
}

export function PlaceholderLostVolumes(_props: LostVolumesToolProps) {
  const { t } = useI18n();
  return <ToolPage title={t("lostVolumesTitle")} subtitle={t("lostPageSubtitle")} />;
}

export function PlaceholderForensic() {
  const { t } = useI18n();
  return <ToolPage title={t("forensicTitle")} subtitle={t("forensicPageSubtitle")} />;
}

export function PlaceholderAbout({ onClose }: DialogSlotProps) {
  return (
    <Dialog open onClose={onClose} width="max-w-sm">
      <div className="flex flex-col items-center gap-2 px-8 py-8 text-center">
        <LogoMark size={36} />
        <div className="text-lg font-semibold">{PRODUCT_NAME}</div>
        <div className="text-sm text-surface-600">Version {VERSION}</div>
        <Button className="mt-4" onClick={onClose}>
          Close
        </Button>
      </div>
    </Dialog>
  );
}

export function PlaceholderSettings({ onClose }: DialogSlotProps) {
  const { t, lang, setLang } = useI18n();
  const { settings, updateSettings } = useSettings();
  return (
    <Dialog open onClose={onClose} title={<h2 className="text-lg font-semibold">{t("settingsTitle")}</h2>}>
      <div className="flex flex-col gap-4 px-6 pb-6">
        <div className="flex gap-2">
          {(["light", "dark", "midnight"] as const).map((th) => (
            <Button key={th} variant={settings.theme === th ? "primary" : "secondary"} onClick={() => updateSettings({ theme: th })}>
              {t(th === "light" ? "themeLight" : th === "dark" ? "themeDark" : "themeMidnight")}
            </Button>
          ))}
        </div>
        <div className="flex gap-2">
          {(["en", "it"] as const).map((l) => (
            <Button key={l} variant={lang === l ? "primary" : "secondary"} onClick={() => setLang(l)}>
              {l === "en" ? "English" : "Italiano"}
            </Button>
          ))}
        </div>
        <Button onClick={onClose}>{t("settingsClose")}</Button>
      </div>
    </Dialog>
  );
}

export function PlaceholderAnalysis({ onClose }: AnalysisDialogProps) {
  const { t } = useI18n();
  return (
    <Dialog open onClose={onClose} dismissible={false} title={<h2 className="text-lg font-semibold">{t("llmAnalysisTitle")}</h2>}>
      <div className="flex flex-col gap-4 px-6 pb-6 text-sm text-surface-700">
        <p className="flex gap-2">
          <Info className="h-4 w-4 shrink-0" />
          {t("llmAnalysisIntro")}
        </p>
        <Button onClick={onClose}>{t("llmClose")}</Button>
      </div>
    </Dialog>
  );
}

export function usePlaceholderUpdateCheck(): UpdateInfo | null {
  return null;
}
