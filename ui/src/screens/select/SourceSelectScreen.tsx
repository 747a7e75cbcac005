// The first step: the disks and their volumes, the quick or deep choice, and
// the start of the scan.
import { motion } from "framer-motion";
import { ArrowRight, HardDriveDownload, RefreshCw, ShieldAlert, Unplug } from "lucide-react";
import { useEffect, useState } from "react";

import { invoke, type DiskInfo } from "../../bridge";
import { useI18n } from "../../frame/i18n";
import { useScanActivity } from "../../frame/scanActivity";
import type { SelectScreenProps } from "../../frame/screenProps";
import { useDiskList } from "../../frame/useDiskList";
import { Button } from "../../ui/Button";
import { Notice } from "../../ui/Notice";
import { PRODUCT_NAME } from "../../version";
import { DiskDetailsDialog } from "../diskinfo/DiskDetailsDialog";
import { DeepScanConfirm } from "./DeepScanConfirm";
import { DiskCard } from "./DiskCard";
import { imageName, useDiskImages } from "./diskImages";
import {
  carveOnlyChoice,
  chooseDisk,
  chooseVolume,
  deepAllowed,
  derive,
  NO_CHOICE,
  reducedDisk,
  sourceNoticeKey,
  type Choice,
} from "./selection";

export function SourceSelectScreen({ onContinue }: SelectScreenProps) {
  const { t } = useI18n();
  const { scanning } = useScanActivity();
  const [needsElevation, setNeedsElevation] = useState(false);
  const [choice, setChoice] = useState<Choice>(NO_CHOICE);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [details, setDetails] = useState<{ disk: DiskInfo; volume: string | null } | null>(null);

  useEffect(() => {
    let alive = true;
    invoke("requires_elevation")
      .then((v) => alive && setNeedsElevation(v === true))
      .catch(() => undefined);
    return () => {
      alive = false;
    };
  }, []);

  // Disks attached or removed while this screen is shown appear without
  // Refresh: a light poll of the list while the page is visible, the list
  // replaced only when it changed.
  const { disks, error: listError, refreshing, refresh } = useDiskList({ poll: true });
  const images = useDiskImages(refresh);

  const { disk, target, ready } = derive(disks, choice);
  const proceed = () => {
    setConfirmOpen(false);
    if (disk && target && !scanning) onContinue(reducedDisk(disk, target), choice.deep);
  };
  const notice = disk && target ? sourceNoticeKey(disk, target) : null;

  return (
    <div className="mx-auto flex w-full max-w-6xl flex-col gap-5" data-testid="select-screen">
      <header>
        <div className="text-[11px] font-semibold tracking-[0.12em] text-accent-600 uppercase">
          {PRODUCT_NAME} · {t("headerLine")}
        </div>
        <h1 className="mt-1 text-[26px] font-semibold tracking-tight text-surface-900">{t("selectSourceTitle")}</h1>
        <p className="mt-1.5 text-[14px] leading-6 text-surface-600">{t("selectSourceDescription")}</p>
      </header>

      {needsElevation && (
        <Notice tone="amber" testId="elevation-warning" role="alert">
          {t("elevationWarning")}
        </Notice>
      )}
      {listError && (
        <Notice tone="red" testId="list-error">
          {listError}
        </Notice>
      )}

      <div className="flex items-center justify-between">
        <h2 className="text-[13px] font-semibold tracking-wide text-surface-700 uppercase">{t("availableDrives")}</h2>
        <div className="flex items-center gap-2">
          <Button
            variant="secondary"
            size="sm"
            onClick={() => void images.open(t("openDiskImageTitle"))}
            disabled={images.busy || scanning}
            icon={<HardDriveDownload className="h-3.5 w-3.5" />}
            data-testid="open-disk-image"
          >
            {t("openDiskImage")}
          </Button>
          <Button
            variant="secondary"
            size="sm"
            onClick={refresh}
            disabled={refreshing}
            icon={<RefreshCw className={`h-3.5 w-3.5 ${refreshing ? "animate-spin" : ""}`} />}
            data-testid="refresh-disks"
          >
            {t("refreshDrives")}
          </Button>
        </div>
      </div>

      {images.error && (
        <Notice tone="red" testId="image-error">
          {images.error}
        </Notice>
      )}
      {images.images.length > 0 && (
        <ul className="card flex flex-col divide-y divide-surface-100 px-4 py-1" data-testid="attached-images">
          {images.images.map((i) => (
            <li key={i.devicePath} className="flex items-center gap-3 py-2 text-[13px]" data-testid="attached-image">
              <HardDriveDownload className="h-4 w-4 shrink-0 text-accent-500" />
              <span className="min-w-0 flex-1 truncate text-surface-800" title={i.imagePath}>
                {imageName(i.imagePath)} · {t("imageAttachedReadOnly")} · {i.devicePath}
              </span>
              <Button
                variant="ghost"
                size="sm"
                onClick={() => void images.detach(i.devicePath)}
                disabled={images.busy || scanning}
                icon={<Unplug className="h-3.5 w-3.5" />}
                data-testid="detach-image"
              >
                {t("detachImage")}
              </Button>
            </li>
          ))}
        </ul>
      )}

      {disks === null && !listError && (
        <div className="card flex items-center gap-3 px-5 py-6 text-[14px] text-surface-600" data-testid="loading-disks">
          <RefreshCw className="h-4 w-4 animate-spin text-accent-500" />
          {t("loadingDisks")}
        </div>
      )}
      {disks !== null && disks.length === 0 && (
        <div className="card flex items-center gap-3 px-5 py-6 text-[14px] text-surface-600" data-testid="no-disks">
          <ShieldAlert className="h-5 w-5 text-surface-400" />
          {t("noDisksFound")}
        </div>
      )}

      {disks && disks.length > 0 && (
        <div className="grid grid-cols-1 gap-4 min-[1180px]:grid-cols-2">
          {disks.map((d, i) => {
            const chosen = choice.chosenDisk === d.device_path;
            return (
              <motion.div
                key={d.device_path}
                className="flex"
                initial={{ opacity: 0, y: 8 }}
                animate={{ opacity: 1, y: 0 }}
                transition={{ duration: 0.25, delay: Math.min(i, 6) * 0.04 }}
              >
                <div className="flex w-full [&>*]:w-full">
                  <DiskCard
                    disk={d}
                    chosen={chosen}
                    chosenVolume={chosen ? choice.chosenVolume : null}
                    deep={chosen && choice.deep}
                    deepAllowed={deepAllowed(d, choice)}
                    carveOnly={carveOnlyChoice(d, choice)}
                    disabled={scanning}
                    onChooseDisk={() => setChoice(chooseDisk(d))}
                    onChooseVolume={(v) => setChoice(chooseVolume(d, v))}
                    onDeepChange={(deep) => setChoice((c) => ({ ...c, deep }))}
                    onDetails={(volume) => setDetails({ disk: d, volume })}
                  />
                </div>
              </motion.div>
            );
          })}
        </div>
      )}

      <div className="flex items-center gap-4">
        <div className="min-w-0 flex-1">
          {notice && (
            <Notice tone={notice.warn ? "amber" : "neutral"} testId="source-notice">
              {t(notice.key)}
            </Notice>
          )}
        </div>
        <Button
          variant="primary"
          size="lg"
          disabled={!ready || scanning}
          onClick={() => (choice.deep ? setConfirmOpen(true) : proceed())}
          data-testid="start-scan"
          icon={<ArrowRight className="order-last h-4 w-4" />}
        >
          {t("scanButton")}
        </Button>
      </div>

      <DeepScanConfirm
        open={confirmOpen}
        sizeBytes={target?.size_bytes ?? 0}
        trimNote={target?.trim_enabled === true}
        disabled={scanning}
        onCancel={() => setConfirmOpen(false)}
        onStart={proceed}
        testId="deep-confirm"
      />

      {details && (
        <DiskDetailsDialog disk={details.disk} highlightVolume={details.volume} onClose={() => setDetails(null)} />
      )}
    </div>
  );
}
