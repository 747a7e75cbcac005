// One disk of the source selection: the disk itself (choosing it), its
// volumes as tiles, and the deep-scan option.
import { motion } from "framer-motion";
import { AlertTriangle, Check, HardDrive, Info, ScanSearch, Usb } from "lucide-react";

import { formatBytes } from "../../frame/format";
import { useI18n } from "../../frame/i18n";
import { mediaLabelKey } from "../../frame/labels";
import { NO_MODEL, volumeName } from "../../frame/entries";
import type { DiskInfo, VolumeInfo } from "../../bridge";
import { Badge, FsBadge } from "../../ui/Badge";
import { carveOnly, diskUsedBytes, sourceVolumes, usedBytes, usedPercent } from "./selection";

export interface DiskCardProps {
  disk: DiskInfo;
  chosen: boolean;
  chosenVolume: string | null;
  deep: boolean;
  deepAllowed: boolean;
  // The chosen card's source holds no file system the scanners read: only a
  // deep scan can find files there.
  carveOnly: boolean;
  disabled: boolean; // a scan is running
  onChooseDisk: () => void;
  onChooseVolume: (v: VolumeInfo) => void;
  onDeepChange: (deep: boolean) => void;
  onDetails: (volumePath: string | null) => void;
}

function UsageBar({ percent, chosen }: { percent: number; chosen: boolean }) {
  return (
    <div className="h-1.5 w-full overflow-hidden rounded-full bg-surface-100">
      <motion.div
        className={`h-full rounded-full ${chosen ? "bg-accent-500" : "bg-surface-400"}`}
        initial={{ width: 0 }}
        animate={{ width: `${percent}%` }}
        transition={{ duration: 0.5, ease: "easeOut" }}
      />
    </div>
  );
}

function UsedLine({ used, size }: { used: number; size: number }) {
  const { t } = useI18n();
  return (
    <div className="flex items-baseline justify-between gap-2 text-[12px] text-surface-600">
      <span className="truncate tabular-nums">
        {formatBytes(used)} {t("usedOf")} {formatBytes(size)}
      </span>
      <span className="tabular-nums font-medium text-surface-700">{usedPercent(used, size)}%</span>
    </div>
  );
}

export function DiskCard(p: DiskCardProps) {
  const { t } = useI18n();
  const { disk, chosen } = p;
  const removable = disk.media_type === "Removable";
  const media = t(mediaLabelKey(disk.media_type));
  const model = disk.model === NO_MODEL ? t("unknownDisk") : disk.model || media;
  const used = diskUsedBytes(disk);
  const Icon = removable ? Usb : HardDrive;
  return (
    <div
      className={`card flex flex-col overflow-hidden transition-shadow ${
        chosen ? "ring-2 ring-accent-500/70 border-accent-400/60" : ""
      }`}
      data-testid="disk-card"
      data-device={disk.device_path}
      data-chosen={chosen}
    >
      <motion.button
        type="button"
        whileTap={p.disabled ? undefined : { scale: 0.985 }}
        disabled={p.disabled}
        onClick={p.onChooseDisk}
        className="flex flex-col gap-3 px-5 pt-4 pb-4 text-left hover:bg-surface-50 disabled:cursor-not-allowed"
        aria-pressed={chosen}
        data-testid="disk-choose"
      >
        <div className="flex items-start gap-3">
          <div
            className={`flex h-10 w-10 shrink-0 items-center justify-center rounded-xl ${
              removable
                ? "bg-amber-500/14 text-amber-600"
                : chosen
                  ? "bg-accent-500 text-white"
                  : "bg-accent-50 text-accent-600"
            }`}
          >
            <Icon className="h-5 w-5" strokeWidth={1.8} />
          </div>
          <div className="min-w-0 flex-1">
            <div className="truncate text-[15px] font-semibold text-surface-900" title={model}>
              {model}
            </div>
            <div className="mt-0.5 flex items-center gap-1.5 text-[12.5px] text-surface-600">
              <span className="tabular-nums">{formatBytes(disk.size_bytes)}</span>
              <span aria-hidden>·</span>
              <span>{media}</span>
              <span aria-hidden>·</span>
              <span className="kd-name truncate font-mono text-[11.5px] text-surface-600">{disk.device_path}</span>
            </div>
          </div>
          <div className="flex shrink-0 items-center gap-1.5">
            {disk.is_system_disk && <Badge tone="amber">{t("systemDrive")}</Badge>}
            {chosen && (
              <span className="flex h-6 w-6 items-center justify-center rounded-full bg-accent-500 text-white">
                <Check className="h-3.5 w-3.5" strokeWidth={3} />
              </span>
            )}
          </div>
        </div>
        <div className="flex flex-col gap-1.5">
          <UsedLine used={used} size={disk.size_bytes} />
          <UsageBar percent={usedPercent(used, disk.size_bytes)} chosen={chosen} />
        </div>
      </motion.button>

      <div className="flex flex-1 flex-col gap-3 border-t border-surface-100 bg-surface-50/60 px-5 pt-3 pb-4">
        <div className="flex items-center justify-between">
          <span className="text-[11.5px] font-semibold tracking-wide text-surface-600 uppercase">{t("choosePartition")}</span>
          <button
            type="button"
            onClick={() => p.onDetails(null)}
            className="inline-flex h-7 items-center gap-1.5 rounded-lg px-2 text-[12.5px] font-medium text-accent-600 hover:bg-accent-50"
            data-testid="disk-details"
          >
            <Info className="h-3.5 w-3.5" />
            {t("diskInfoButton")}
          </button>
        </div>
        {disk.volumes.length === 0 && (
          <div className="rounded-xl border border-dashed border-surface-300 px-3 py-3 text-[13px] text-surface-600">
            {t("noReadableVolume")}
          </div>
        )}
        <div className="grid grid-cols-1 gap-2 min-[1200px]:grid-cols-2">
          {sourceVolumes(disk).map((v) => (
            <VolumeTile
              key={v.volume_path}
              volume={v}
              chosen={p.chosen && p.chosenVolume === v.volume_path}
              disabled={p.disabled}
              onChoose={() => p.onChooseVolume(v)}
              onDetails={() => p.onDetails(v.whole_disk ? null : v.volume_path)}
            />
          ))}
        </div>

        <div
          className={`mt-auto rounded-xl border px-3.5 py-3 transition-opacity ${
            p.deepAllowed ? "border-surface-200 bg-surface-0" : "border-dashed border-surface-300 bg-surface-0"
          }`}
          onClick={(e) => e.stopPropagation()}
        >
          <label className={`flex items-start gap-3 ${p.deepAllowed && !p.disabled ? "cursor-pointer" : "cursor-not-allowed"}`}>
            <input
              type="checkbox"
              className="mt-1 h-4 w-4 shrink-0 accent-[rgb(var(--accent-500))]"
              checked={p.deep}
              disabled={!p.deepAllowed || p.disabled}
              onChange={(e) => p.onDeepChange(e.target.checked)}
              data-testid="deep-toggle"
            />
            <ScanSearch className="mt-0.5 h-4.5 w-4.5 shrink-0 text-accent-600" strokeWidth={1.8} />
            <span className="min-w-0 flex-1">
              <span className="flex items-center gap-2 text-[13.5px] font-semibold text-surface-900">
                {t("deepMode")}
                <Badge tone="accent">{t("deepModeBadge")}</Badge>
              </span>
              <span className="mt-1 block text-[12.5px] leading-[18px] text-surface-600">{t("deepModeDescription")}</span>
              <span className="mt-1 block text-[12px] leading-[17px] text-surface-600">
                {p.deepAllowed ? t("deepModeFormats") : t("deepModeUnavailable")}
              </span>
              {p.chosen && p.deepAllowed && p.carveOnly && (
                <span className="mt-1.5 block text-[12px] font-medium text-accent-700" data-testid="deep-no-filesystem">
                  {t("deepModeNoFileSystem")}
                </span>
              )}
              {p.chosen && p.deepAllowed && p.deep && (
                <span className="mt-1.5 block text-[12px] font-medium text-amber-600">{t("deepScanLongWarning")}</span>
              )}
            </span>
          </label>
        </div>
      </div>
    </div>
  );
}

function VolumeTile({
  volume: v,
  chosen,
  disabled,
  onChoose,
  onDetails,
}: {
  volume: VolumeInfo;
  chosen: boolean;
  disabled: boolean;
  onChoose: () => void;
  onDetails: () => void;
}) {
  const { t } = useI18n();
  // A volume no scanner reads (or the whole disk) is still a source: a deep
  // scan carves it.
  const readable = !carveOnly(v);
  const used = usedBytes(v);
  const name = v.whole_disk ? t("wholeDisk") : volumeName(v, t("localDisk"));
  return (
    <div
      className={`relative rounded-xl border transition-colors ${
        chosen
          ? "border-accent-500 bg-accent-50 ring-1 ring-accent-500"
          : !readable
            ? "border-dashed border-surface-300 hover:border-surface-400"
            : "border-surface-200 bg-surface-0 hover:border-surface-300"
      }`}
      data-testid="volume-tile"
      data-volume={v.volume_path}
      data-chosen={chosen}
      data-whole-disk={v.whole_disk ? "true" : undefined}
    >
      <button
        type="button"
        disabled={disabled}
        onClick={onChoose}
        title={readable || v.whole_disk ? name : t("unsupportedVolume")}
        className="flex w-full flex-col gap-1.5 px-3 py-2.5 text-left disabled:cursor-not-allowed"
        data-testid="volume-choose"
      >
        <span className="flex min-w-0 items-center gap-2 pr-6">
          <span
            className={`kd-name min-w-0 text-[12.5px] font-medium text-surface-800 [overflow-wrap:anywhere] ${v.whole_disk ? "" : "font-mono"}`}
          >
            {name}
          </span>
          {!v.whole_disk && <FsBadge fs={v.filesystem} />}
        </span>
        {name !== v.volume_path && (
          <span className="kd-name -mt-1 truncate font-mono text-[11.5px] text-surface-600" data-testid="volume-device" title={v.volume_path}>
            {v.volume_path}
          </span>
        )}
        {v.boot_sector_backup && (
          <span className="flex items-center gap-1.5 text-[12px] font-medium text-amber-600" data-testid="boot-backup-mark">
            <AlertTriangle className="h-3.5 w-3.5 shrink-0" />
            {t("bootSectorBackup")}
          </span>
        )}
        {readable ? (
          <>
            <UsedLine used={used} size={v.size_bytes} />
            <UsageBar percent={usedPercent(used, v.size_bytes)} chosen={chosen} />
          </>
        ) : v.whole_disk ? (
          <span className="text-[12px] text-surface-600" data-testid="whole-disk-size">
            <span className="tabular-nums">{formatBytes(v.size_bytes)}</span> · {t("deepScanOnly")}
          </span>
        ) : (
          <span className="text-[12px] text-surface-600">
            {t("unsupportedVolume")} · {t("deepScanOnly")}
          </span>
        )}
      </button>
      {!v.whole_disk && (
        <button
          type="button"
          onClick={onDetails}
          aria-label={t("volumeInfoButton")}
          title={t("volumeInfoButton")}
          className="absolute top-2 right-2 flex h-6 w-6 items-center justify-center rounded-md text-surface-400 hover:bg-surface-100 hover:text-surface-700"
        >
          <Info className="h-3.5 w-3.5" />
        </button>
      )}
    </div>
  );
}
