// A running acquisition: bytes done of the total, the rate and the time
// left, the pass the copy is in with the bytes still to retry, a note when
// the read-rate limit holds it back, and Stop.
import { Loader2, OctagonX } from "lucide-react";

import type { ForensicProgress } from "../../bridge";
import { formatBytes, formatCount, formatDuration } from "../../frame/format";
import { useI18n } from "../../frame/i18n";
import { useSettings } from "../../frame/settings";
import { fill } from "../../texts/screenTexts";
import { Button } from "../../ui/Button";
import { ProgressBar } from "../../ui/ProgressBar";
import { limitIsSlowing, passTextKey, progressFigures, recentRate } from "./forensicModel";

export function AcquisitionProgress({
  progress,
  startedAt,
  samples,
  stopping,
  onStop,
}: {
  progress: ForensicProgress;
  startedAt: number;
  samples: readonly { atMs: number; done: number }[];
  stopping: boolean;
  onStop: () => void;
}) {
  const { t } = useI18n();
  const { settings } = useSettings();
  const figures = progressFigures(progress, startedAt, Date.now());
  const pass = passTextKey(progress);
  const retryBytes = progress.retryBytes ?? 0;
  return (
    <div className="flex flex-col gap-2" data-testid="forensic-progress" aria-live="polite">
      <div className="flex items-baseline justify-between gap-3 text-[13px]">
        <span className="font-medium text-surface-800">{t("forensicRunning")}</span>
        <span className="tabular-nums text-surface-600" data-testid="forensic-progress-figures">
          {formatBytes(progress.done)} / {formatBytes(progress.total)}
          {figures.rate > 0 &&
            ` · ${formatBytes(figures.rate)}/s · ${
              figures.secondsLeft > 0 ? formatDuration(figures.secondsLeft) : "—"
            } ${t("forensicTimeLeft")}`}
        </span>
      </div>
      <ProgressBar percent={figures.percent} minVisible={1.5} striped label={t("forensicRunning")} />
      {pass && (
        <p className="text-[12.5px] leading-5 text-surface-600" data-testid="forensic-pass">
          {t(pass)}
          {retryBytes > 0 && ` · ${fill(t("forensicRetryLeft"), { bytes: formatBytes(retryBytes) })}`}
        </p>
      )}
      {limitIsSlowing(recentRate(samples), settings.scanSpeedLimitMbPerSec) && (
        <p className="text-[12.5px] leading-5 text-surface-600" data-testid="forensic-rate-limited">
          {fill(t("forensicRateLimited"), {
            rate: `${formatCount(settings.scanSpeedLimitMbPerSec)} MB/s`,
            setting: t("settingsScanSpeed"),
          })}
        </p>
      )}
      <Button
        className="self-start"
        size="sm"
        onClick={onStop}
        disabled={stopping}
        icon={stopping ? <Loader2 className="h-4 w-4 animate-spin" /> : <OctagonX className="h-4 w-4 text-rose-500" />}
        data-testid="forensic-stop"
      >
        {stopping ? t("forensicStopping") : t("forensicStop")}
      </Button>
    </div>
  );
}
