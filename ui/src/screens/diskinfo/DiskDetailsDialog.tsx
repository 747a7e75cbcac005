// Everything known about one disk: identity, geometry, partition table,
// volumes and health.
import { HardDrive } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";

import { invoke, rejectionText, type DiskDetails, type DiskInfo, type PartitionInfo } from "../../bridge";
import { NO_LABEL, NO_MODEL, volumeName } from "../../frame/entries";
import { formatBytes, formatCount } from "../../frame/format";
import { useI18n } from "../../frame/i18n";
import { busLabel, mediaLabelKey } from "../../frame/labels";
import { FsBadge } from "../../ui/Badge";
import { Dialog } from "../../ui/Dialog";
import { Notice } from "../../ui/Notice";
import { Field } from "./Field";
import { sectorCount } from "./smart";
import { SmartPanel } from "./SmartPanel";

type Loaded<T> = { state: "loading" } | { state: "ok"; value: T } | { state: "failed"; text: string };

function Section({ title, children, testId }: { title: string; children: ReactNode; testId?: string }) {
  return (
    <section className="flex flex-col gap-3" data-testid={testId}>
      <h3 className="text-[11.5px] font-semibold tracking-[0.08em] text-surface-600 uppercase">{title}</h3>
      {children}
    </section>
  );
}

export function DiskDetailsDialog({
  disk,
  highlightVolume,
  onClose,
}: {
  disk: DiskInfo;
  highlightVolume: string | null;
  onClose: () => void;
}) {
  const { t, lang } = useI18n();
  const [details, setDetails] = useState<Loaded<DiskDetails>>({ state: "loading" });
  const [partitions, setPartitions] = useState<PartitionInfo[] | null>(null);

  useEffect(() => {
    let alive = true;
    setDetails({ state: "loading" });
    setPartitions(null);
    invoke("disk_details", { devicePath: disk.device_path })
      .then((v) => alive && setDetails({ state: "ok", value: v }))
      .catch((e) => alive && setDetails({ state: "failed", text: rejectionText(e) }));
    invoke("list_partitions", { devicePath: disk.device_path })
      .then((v) => alive && setPartitions(Array.isArray(v) ? v : []))
      .catch(() => alive && setPartitions([]));
    return () => {
      alive = false;
    };
  }, [disk.device_path]);

  const media = t(mediaLabelKey(disk.media_type));
  const sectors = sectorCount(disk.size_bytes, disk.logical_sector_size);
  const bytes = (v: number | null) => (v === null ? null : `${v} B`);

  return (
    <Dialog
      open
      onClose={onClose}
      closeLabel={t("diskInfoClose")}
      width="max-w-3xl"
      testId="disk-details-dialog"
      title={
        <div className="flex items-center gap-3">
          <span className="flex h-10 w-10 items-center justify-center rounded-xl bg-accent-50 text-accent-600">
            <HardDrive className="h-5 w-5" strokeWidth={1.8} />
          </span>
          <div className="min-w-0">
            <div className="text-[11.5px] font-semibold tracking-[0.08em] text-accent-600 uppercase">{t("diskInfoTitle")}</div>
            <h2 className="truncate text-[18px] font-semibold text-surface-900">
              {disk.model === NO_MODEL ? t("unknownDisk") : disk.model || media}
            </h2>
            <div className="text-[12.5px] text-surface-600">
              <span className="tabular-nums">{formatBytes(disk.size_bytes)}</span> · <span className="font-mono">{disk.device_path}</span>
            </div>
          </div>
        </div>
      }
    >
      <div className="flex flex-col gap-6 overflow-y-auto border-t border-surface-100 px-6 pt-5 pb-6">
        <div className="grid grid-cols-2 gap-6">
          <Section title={t("diskInfoSectionId")}>
            <div className="grid grid-cols-2 gap-x-4 gap-y-3">
              <Field label={t("diskInfoSerial")} value={disk.serial} code />
              <Field label={t("diskInfoFirmware")} value={disk.firmware} code />
              <Field label={t("diskInfoBus")} value={busLabel(disk.bus)} />
              <Field label={t("diskInfoMedia")} value={media} />
              <Field label={t("diskInfoSystem")} value={disk.is_system_disk ? t("diskInfoYes") : t("diskInfoNo")} />
            </div>
          </Section>
          <Section title={t("diskInfoSectionGeometry")}>
            <div className="grid grid-cols-2 gap-x-4 gap-y-3">
              <Field label={t("diskInfoCapacity")} value={formatBytes(disk.size_bytes)} />
              <Field label={t("diskInfoSectors")} value={sectors === null ? null : formatCount(sectors, lang)} />
              <Field label={t("diskInfoLogicalSector")} value={bytes(disk.logical_sector_size)} />
              <Field label={t("diskInfoPhysicalSector")} value={bytes(disk.physical_sector_size)} />
            </div>
          </Section>
        </div>

        <Section title={t("diskInfoSectionPartitions")} testId="partitions-section">
          {partitions === null ? (
            <div className="text-[13px] text-surface-400">{t("diskInfoLoading")}</div>
          ) : partitions.length === 0 ? (
            <div className="text-[13px] text-surface-600">{t("partitionsNone")}</div>
          ) : (
            <>
              <div className="grid grid-cols-4 gap-x-4">
                <Field label={t("diskInfoScheme")} value={partitions[0].scheme.toUpperCase()} />
                <Field label={t("diskInfoPartitionCount")} value={partitions.length} />
              </div>
              <div className="overflow-hidden rounded-xl border border-surface-200">
                <table className="w-full text-[13px]" data-testid="partitions-table">
                  <tbody className="divide-y divide-surface-100">
                    {partitions.map((p) => (
                      <tr key={`${p.index}-${p.offset}`} className="bg-surface-0">
                        <td className="w-12 px-3 py-2 font-mono text-[12px] text-surface-600">{p.index}</td>
                        <td className="px-3 py-2 text-surface-900">{p.typeName}</td>
                        <td className="px-3 py-2">
                          {p.filesystem ? <FsBadge fs={p.filesystem} /> : <span className="text-surface-400">{t("diskInfoNotAvailable")}</span>}
                        </td>
                        <td className="px-3 py-2 text-right tabular-nums text-surface-700">{formatBytes(p.length)}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </div>
            </>
          )}
        </Section>

        <Section title={t("diskInfoSectionVolumes")}>
          {disk.volumes.length === 0 ? (
            <div className="text-[13px] text-surface-600">{t("noReadableVolume")}</div>
          ) : (
            <div className="grid grid-cols-2 gap-3">
              {disk.volumes.map((v) => (
                <div
                  key={v.volume_path}
                  className={`rounded-xl border px-4 py-3 ${
                    v.volume_path === highlightVolume ? "border-accent-500 ring-1 ring-accent-500" : "border-surface-200"
                  }`}
                  data-testid="details-volume"
                  data-highlighted={v.volume_path === highlightVolume}
                >
                  <div className="mb-2 flex min-w-0 flex-wrap items-center gap-x-2 gap-y-0.5">
                    <span className="kd-name min-w-0 font-mono text-[13px] font-medium text-surface-900 [overflow-wrap:anywhere]">{volumeName(v, t("localDisk"))}</span>
                    <FsBadge fs={v.filesystem} />
                    {volumeName(v) !== v.volume_path && (
                      <span className="kd-name truncate font-mono text-[12px] text-surface-600" data-testid="volume-device">
                        {v.volume_path}
                      </span>
                    )}
                  </div>
                  <div className="grid grid-cols-3 gap-x-4 gap-y-2">
                    <Field label={t("diskInfoLabel")} value={v.label === NO_LABEL ? t("localDisk") : v.label} />
                    <Field label={t("diskInfoVolumeSerial")} value={v.serial_number} code />
                    <Field label={t("diskInfoCapacity")} value={formatBytes(v.size_bytes)} />
                    <Field label={t("diskInfoFree")} value={formatBytes(v.free_bytes)} />
                    <Field label={t("diskInfoCluster")} value={bytes(v.cluster_size)} />
                    <Field
                      label={t("diskInfoTrim")}
                      value={v.trim_enabled === null ? null : v.trim_enabled ? t("diskInfoTrimOn") : t("diskInfoTrimOff")}
                    />
                  </div>
                </div>
              ))}
            </div>
          )}
        </Section>

        <Section title={t("diskInfoSectionHealth")} testId="health-section">
          {details.state === "failed" && <Notice tone="red">{details.text}</Notice>}
          {details.state === "loading" && <div className="text-[13px] text-surface-400">{t("diskInfoLoading")}</div>}
          {details.state === "ok" && <SmartPanel smart={details.value.smart} warnings={details.value.smart_warnings ?? []} />}
        </Section>
      </div>
    </Dialog>
  );
}
