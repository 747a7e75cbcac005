// The forensic acquisition tool: the acquirable volumes of every disk on the
// left, the form for the chosen one on the right.
import { motion } from "framer-motion";
import { HardDrive, Loader2, MousePointerClick } from "lucide-react";
import { useMemo, useState } from "react";

import { NO_MODEL, volumeName } from "../../frame/entries";
import { formatBytes } from "../../frame/format";
import { useI18n } from "../../frame/i18n";
import { ToolPage } from "../../frame/ToolPage";
import { disksOrNone, useDiskList } from "../../frame/useDiskList";
import { FsBadge } from "../../ui/Badge";
import { ForensicForm } from "./ForensicForm";
import { offeredVolumes } from "./forensicModel";

export function ForensicTool() {
  const { t } = useI18n();
  const disks = disksOrNone(useDiskList());
  const [chosen, setChosen] = useState<string | null>(null);

  const offered = useMemo(() => offeredVolumes(disks ?? []), [disks]);
  const current = offered.find((o) => o.volume.volume_path === chosen) ?? null;

  return (
    <ToolPage title={t("forensicTitle")} subtitle={t("forensicPageSubtitle")}>
      <div className="grid grid-cols-[minmax(220px,300px)_minmax(0,1fr)] items-start gap-6 xl:grid-cols-[320px_minmax(0,1fr)]" data-testid="forensic-tool">
        <section className="card column-gradient sticky top-0 p-4" aria-labelledby="forensic-volumes">
          <h2 id="forensic-volumes" className="mb-3 px-1 text-[12px] font-semibold tracking-[0.08em] text-surface-600 uppercase">
            {t("forensicPickVolume")}
          </h2>
          {disks === null && (
            <div className="flex items-center gap-2 px-1 py-3 text-[13px] text-surface-600">
              <Loader2 className="h-4 w-4 animate-spin text-accent-500" />
              {t("loadingDisks")}
            </div>
          )}
          {disks !== null && offered.length === 0 && (
            <div className="px-1 py-3 text-[13px] text-surface-600">{t("noReadableVolume")}</div>
          )}
          <div className="flex flex-col gap-2">
            {offered.map(({ disk, volume }) => {
              const selected = volume.volume_path === chosen;
              return (
                <motion.button
                  key={`${disk.device_path}|${volume.volume_path}`}
                  type="button"
                  whileTap={{ scale: 0.98 }}
                  aria-pressed={selected}
                  data-testid="forensic-volume"
                  data-volume-path={volume.volume_path}
                  onClick={() => setChosen(volume.volume_path)}
                  data-whole-disk={volume.whole_disk ? "true" : undefined}
                  title={`${volume.whole_disk ? t("wholeDisk") : volumeName(volume, t("localDisk"))} · ${volume.volume_path}`}
                  className={`flex w-full items-start gap-3 rounded-xl border px-3 py-2.5 text-left transition-colors ${
                    selected
                      ? "border-accent-500 bg-accent-50 ring-1 ring-accent-500"
                      : "border-surface-200 bg-surface-0 hover:border-surface-300 hover:bg-surface-50"
                  }`}
                >
                  <span
                    className={`mt-0.5 inline-flex h-8 w-8 shrink-0 items-center justify-center rounded-lg ${
                      selected ? "bg-accent-500 text-white" : "bg-surface-100 text-surface-600"
                    }`}
                  >
                    <HardDrive className="h-4 w-4" />
                  </span>
                  <span className="min-w-0 flex-1">
                    <span className="flex items-center gap-2">
                      <span className="kd-name min-w-0 text-[14px] font-semibold text-surface-900 [overflow-wrap:anywhere]">
                        {volume.whole_disk ? t("wholeDisk") : volumeName(volume, t("localDisk"))}
                      </span>
                      {!volume.whole_disk && <FsBadge fs={volume.filesystem} />}
                    </span>
                    <span className="mt-0.5 block truncate text-[12px] text-surface-600">
                      {disk.model === NO_MODEL ? t("unknownDisk") : disk.model} · {formatBytes(volume.size_bytes)}
                    </span>
                    <span className="kd-name mt-0.5 block truncate font-mono text-[11.5px] text-surface-600" data-testid="volume-device">
                      {volume.volume_path}
                    </span>
                  </span>
                </motion.button>
              );
            })}
          </div>
        </section>

        {current ? (
          <ForensicForm key={current.volume.volume_path} volume={current.volume} disk={current.disk} />
        ) : (
          <div className="card flex min-h-[320px] flex-col items-center justify-center gap-3 p-10 text-center">
            <span className="inline-flex h-12 w-12 items-center justify-center rounded-2xl bg-accent-50 text-accent-500">
              <MousePointerClick className="h-6 w-6" />
            </span>
            <p className="max-w-sm text-[14px] leading-6 text-surface-600">{t("forensicPickFirst")}</p>
          </div>
        )}
      </div>
    </ToolPage>
  );
}
