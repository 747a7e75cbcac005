// The named data streams of one NTFS file, each of which can be saved as a
// file of its own.  A folder on the scanned volume is confirmed first, as
// the recovery bar does.
import { Layers, Save } from "lucide-react";
import { useEffect, useState } from "react";

import { invoke, rejectionText, type LostVolumeRef, type ScanEntry, type StreamInfo } from "../../bridge";
import { isSameVolumeRefusal, onScannedVolume, pickFolder } from "../recovery/destination";
import { SameVolumeDialog } from "../recovery/SameVolumeDialog";
import { formatBytes } from "../../frame/format";
import { useI18n } from "../../frame/i18n";
import { Button } from "../../ui/Button";
import { Overlay } from "./Overlay";

type Status = { kind: "saving" } | { kind: "saved"; bytes: number } | { kind: "failed"; text: string };

export interface StreamsDialogProps {
  entry: ScanEntry;
  volumePath: string;
  lostVolume: LostVolumeRef | null;
  defaultDestDir: string;
  warnSameVolume: boolean;
  onClose: () => void;
}

export function StreamsDialog({ entry, volumePath, lostVolume, defaultDestDir, warnSameVolume, onClose }: StreamsDialogProps) {
  const { t } = useI18n();
  const [streams, setStreams] = useState<StreamInfo[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [status, setStatus] = useState<Record<string, Status>>({});
  const [confirm, setConfirm] = useState<{ stream: string; folder: string } | null>(null);

  useEffect(() => {
    let alive = true;
    invoke("list_streams", { volumePath, recordNumber: entry.record_number, lostVolume })
      .then((list) => {
        if (!alive) return;
        const named = Array.isArray(list) ? (list as StreamInfo[]).filter((s) => s && typeof s.name === "string" && s.name !== "") : [];
        setStreams(named);
      })
      .catch((err) => {
        if (alive) setError(rejectionText(err));
      });
    return () => {
      alive = false;
    };
  }, [entry.record_number, volumePath, lostVolume]);

  const write = async (stream: string, folder: string, confirmSameVolume: boolean) => {
    setStatus((s) => ({ ...s, [stream]: { kind: "saving" } }));
    try {
      const bytes = await invoke("recover_alternate_stream", {
        volumePath,
        recordNumber: entry.record_number,
        fileName: entry.name,
        streamName: stream,
        destDir: folder,
        lostVolume,
        confirmSameVolume,
      });
      setStatus((s) => ({ ...s, [stream]: { kind: "saved", bytes: Number(bytes) || 0 } }));
    } catch (err) {
      if (!confirmSameVolume && isSameVolumeRefusal(err)) {
        setStatus(({ [stream]: _, ...rest }) => rest);
        setConfirm({ stream, folder });
        return;
      }
      setStatus((s) => ({ ...s, [stream]: { kind: "failed", text: rejectionText(err) } }));
    }
  };

  const save = async (stream: string) => {
    const folder = await pickFolder(t("streamPickFolder"), defaultDestDir);
    if (!folder) return;
    if (await onScannedVolume(volumePath, folder, warnSameVolume)) {
      setConfirm({ stream, folder });
      return;
    }
    await write(stream, folder, false);
  };

  return (
    <Overlay
      onClose={onClose}
      closeLabel={t("streamClose")}
      title={t("streamsTitle")}
      subtitle={entry.name}
      testId="streams-dialog"
      dismissible={confirm === null}
      icon={
        <span className="flex h-9 w-9 items-center justify-center rounded-full bg-accent-50 text-accent-600">
          <Layers className="h-5 w-5" />
        </span>
      }
    >
      <div className="px-5 py-4">
        {error !== null ? (
          <p className="rounded-lg bg-rose-500/10 px-3 py-2 text-sm text-rose-600" role="alert">
            {error}
          </p>
        ) : streams === null ? (
          <p className="py-2 text-center text-lg text-surface-400">…</p>
        ) : streams.length === 0 ? (
          <p className="py-2 text-sm text-surface-600">{t("streamsNone")}</p>
        ) : (
          <ul className="divide-y divide-surface-150 overflow-hidden rounded-xl border border-surface-200">
            {streams.map((s, i) => {
              const st = status[s.name];
              return (
                <li key={`${i}:${s.name}`} className="flex items-center gap-3 bg-surface-0 px-3 py-2.5" data-testid="stream-row">
                  <div className="min-w-0 flex-1">
                    <p className="truncate font-mono text-sm text-surface-900">{s.name}</p>
                    <p className="text-xs text-surface-600">
                      {formatBytes(s.size)}
                      {st && (
                        <span
                          className={`ml-2 ${st.kind === "failed" ? "text-rose-600" : st.kind === "saved" ? "text-emerald-600" : "text-surface-600"}`}
                          data-testid="stream-status"
                        >
                          {st.kind === "saving"
                            ? t("streamSaving")
                            : st.kind === "saved"
                              ? `${t("streamSaved")} · ${formatBytes(st.bytes)}`
                              : st.text}
                        </span>
                      )}
                    </p>
                  </div>
                  <Button
                    size="sm"
                    onClick={() => void save(s.name)}
                    disabled={st?.kind === "saving"}
                    icon={<Save className="h-4 w-4" />}
                  >
                    {t("streamSave")}
                  </Button>
                </li>
              );
            })}
          </ul>
        )}
      </div>
      {confirm && (
        <SameVolumeDialog
          folder={confirm.folder}
          onCancel={() => setConfirm(null)}
          onProceed={() => {
            const { stream, folder } = confirm;
            setConfirm(null);
            void write(stream, folder, true);
          }}
        />
      )}
    </Overlay>
  );
}
