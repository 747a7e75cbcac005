// The virtualised list of found entries: fixed rows of 60 pixels, only the
// rows in view are rendered.  Each row shows the tick box, the file-type
// icon, the name with its badges and buttons, the path, time, size, source
// and the confidence pill.
//
// Rows are recycled (./SlotList.tsx): as the list scrolls, the row that
// leaves at one end comes back at the other with the next entry.
import { Eye, File, FileArchive, FileCode, FileCog, FileImage, FileMusic, FilePlay, FileText, Folder, Layers } from "lucide-react";
import { memo, useCallback, useEffect, useMemo, useState, type ComponentType, type CSSProperties, type ReactElement } from "react";

import { invoke, type FileSource, type LostVolumeRef, type ScanEntry } from "../../bridge";
import { useFileTypeIcon } from "./fileIcons";
import { entryKey, shownPath, type EntryKey } from "../../frame/entries";
import { extensionOf, FILE_KIND_COLORS, fileKindOf, type FileKind } from "../../frame/fileKind";
import { formatBytes, formatDateTime } from "../../frame/format";
import { useI18n } from "../../frame/i18n";
import { PreviewDialog } from "./PreviewDialog";
import { canPreview, confidenceOf, hasStreams, SOURCE_LABEL_KEYS, type Confidence } from "./rowInfo";
import { SlotList, type SlotRowProps } from "./SlotList";

export const ROW_HEIGHT = 60;
const OVERSCAN = 6;

// What a row shows of an entry, made once per entry (and language, for the
// time and size): rows show the same entries again and again as the list
// scrolls and as the filters change.
interface RowFacts {
  lang: string;
  key: EntryKey;
  time: string;
  size: string;
  path: string;
  kind: FileKind;
  extension: string;
  preview: boolean;
  streams: boolean;
  conf: Confidence;
}
const rowFacts = new WeakMap<ScanEntry, RowFacts>();
const factsKey = (e: ScanEntry): EntryKey => rowFacts.get(e)?.key ?? entryKey(e);
function factsOf(e: ScanEntry, lang: string): RowFacts {
  let f = rowFacts.get(e);
  if (!f) {
    f = {
      lang,
      key: entryKey(e),
      time: formatDateTime(e.modified),
      size: e.is_dir ? "" : formatBytes(e.size),
      path: shownPath(e.path),
      kind: fileKindOf(e.name),
      extension: extensionOf(e.name),
      preview: canPreview(e),
      streams: hasStreams(e),
      conf: confidenceOf(e.recoverability_score),
    };
    rowFacts.set(e, f);
  } else if (f.lang !== lang) {
    f = { ...f, lang, time: formatDateTime(e.modified), size: e.is_dir ? "" : formatBytes(e.size) };
    rowFacts.set(e, f);
  }
  return f;
}

const KIND_ICONS: Record<FileKind, ComponentType<{ className?: string; style?: CSSProperties }>> = {
  image: FileImage,
  video: FilePlay,
  audio: FileMusic,
  document: FileText,
  archive: FileArchive,
  code: FileCode,
  system: FileCog,
  other: File,
};

const PILL_TONES = {
  high: "bg-emerald-500/12 text-emerald-700 ring-emerald-500/30",
  partial: "bg-amber-500/12 text-amber-700 ring-amber-500/30",
  lost: "bg-rose-500/12 text-rose-700 ring-rose-500/30",
};

interface RowData {
  items: ScanEntry[];
  selection: ReadonlySet<EntryKey>;
  onToggle: (key: EntryKey) => void;
  onStreams: (e: ScanEntry) => void;
  volumePath: string;
  lostVolume: LostVolumeRef | null;
}

// The line icons as made once: the same element each render, which React
// leaves alone (rows render again and again as the list scrolls and as the
// filters change).
const FOLDER_ICON = <Folder className="h-6 w-6" style={{ color: "#94a3b8" }} />;
const KIND_ICON_ELEMENTS = Object.fromEntries(
  (Object.keys(KIND_ICONS) as FileKind[]).map((k) => {
    const Icon = KIND_ICONS[k];
    return [k, <Icon key={k} className="h-6 w-6" style={{ color: FILE_KIND_COLORS[k] }} />];
  }),
) as Record<FileKind, ReactElement>;
const EYE_ICON = <Eye className="h-4 w-4" />;
const LAYERS_ICON = <Layers className="h-4 w-4" />;

function EntryIcon({ entry, kind, extension }: { entry: ScanEntry; kind: FileKind; extension: string }) {
  const icon = useFileTypeIcon(extension, !entry.is_dir);
  if (entry.is_dir) return FOLDER_ICON;
  if (icon) return <img src={icon} alt="" width={28} height={28} className="h-7 w-7" draggable={false} />;
  return KIND_ICON_ELEMENTS[kind];
}

function FileRow({ index, style, ariaAttributes, items, selection, onToggle, onStreams, volumePath, lostVolume }: SlotRowProps & RowData) {
  const { t, lang } = useI18n();
  const e = items[index];
  const facts = factsOf(e, lang);
  const { key, path, conf } = facts;
  const selected = selection.has(key);
  const [preview, setPreview] = useState<{ key: string; open: boolean; loading: boolean; answer: string | null }>({
    key,
    open: false,
    loading: false,
    answer: null,
  });
  // Rows are reused as the list scrolls: a row that now shows another entry
  // starts without a preview.
  useEffect(() => {
    setPreview((p) => (p.key === key ? p : { key, open: false, loading: false, answer: null }));
  }, [key]);

  const openPreview = () => {
    setPreview({ key, open: true, loading: true, answer: null });
    invoke("get_file_preview", {
      volumePath,
      recordNumber: e.record_number,
      size: e.size,
      name: e.name,
      source: e.source,
      lostVolume,
    })
      .then((a) => typeof a === "string" ? a : null)
      .catch(() => null)
      .then((answer) => setPreview((p) => (p.key === key && p.loading ? { ...p, loading: false, answer } : p)));
  };

  const indexOnly = e.source === "NtfsIndex";
  const labelKey = SOURCE_LABEL_KEYS[e.source as FileSource] as (typeof SOURCE_LABEL_KEYS)[FileSource] | undefined;
  const sourceText = indexOnly ? t("metadataOnlySource") : labelKey ? t(labelKey) : e.source;
  const sourceTip = indexOnly ? t("metadataOnlySourceTip") : sourceText;
  const showPreview = preview.open && preview.key === key;

  return (
    <div
      {...ariaAttributes}
      style={style}
      className={`flex items-center gap-3 border-b border-surface-150 px-3 transition-colors ${
        selected ? "bg-accent-50" : "hover:bg-surface-50"
      }`}
      data-testid="file-row"
      data-name={e.name}
    >
      <input
        type="checkbox"
        checked={selected}
        onChange={() => onToggle(key)}
        aria-label={e.name || t("unnamed")}
        title={e.is_dir ? t("folderRecoveryHint") : undefined}
        className="h-4 w-4 shrink-0 cursor-pointer rounded accent-[rgb(var(--accent-600))]"
      />
      <div className="flex h-10 w-10 shrink-0 items-center justify-center rounded-lg bg-surface-100/70">
        <EntryIcon entry={e} kind={facts.kind} extension={facts.extension} />
      </div>
      <div className="flex min-w-0 flex-1 flex-col justify-center gap-0.5">
        <div className="flex min-w-0 items-center gap-1.5">
          <span className={`kd-name truncate text-sm font-medium ${e.name ? "text-surface-900" : "italic text-surface-600"}`} title={e.name}>
            {e.name || t("unnamed")}
          </span>
          {indexOnly && (
            <span
              className="shrink-0 rounded-md bg-surface-150 px-1.5 py-0.5 text-[11px] font-medium text-surface-600"
              title={t("metadataOnlyTooltip")}
            >
              {t("metadataOnly")}
            </span>
          )}
          {facts.preview && (
            <button
              type="button"
              onClick={openPreview}
              aria-label={t("previewFile")}
              title={t("previewFile")}
              className="shrink-0 rounded-md p-1 text-surface-400 transition hover:bg-accent-50 hover:text-accent-600"
            >
              {EYE_ICON}
            </button>
          )}
          {facts.streams && (
            <button
              type="button"
              onClick={() => onStreams(e)}
              aria-label={t("streamsButton")}
              title={t("streamsButton")}
              className="shrink-0 rounded-md p-1 text-surface-400 transition hover:bg-accent-50 hover:text-accent-600"
            >
              {LAYERS_ICON}
            </button>
          )}
        </div>
        <span className="kd-name hidden truncate font-mono text-[11px] text-surface-600 md:block" title={path}>
          {path}
        </span>
      </div>
      <span className="hidden w-[168px] shrink-0 whitespace-nowrap text-xs tabular-nums text-surface-600 lg:block">{facts.time}</span>
      <span className="w-[72px] shrink-0 text-right text-xs font-medium tabular-nums text-surface-800">
        {facts.size}
      </span>
      <span className="hidden w-[104px] shrink-0 truncate text-xs text-surface-600 xl:block" title={sourceTip}>
        {sourceText}
      </span>
      <span
        className={`w-[132px] shrink-0 whitespace-nowrap rounded-full px-2 py-0.5 text-center text-[11px] font-medium ring-1 ring-inset ${PILL_TONES[conf.tone]}`}
        title={t("provisionalTip")}
      >
        {t(conf.key)} · {t("provisional")}
      </span>
      {showPreview && (
        <PreviewDialog
          name={e.name}
          title={t("previewFile")}
          loading={preview.loading}
          answer={preview.answer}
          onClose={() => setPreview((p) => ({ ...p, open: false }))}
        />
      )}
    </div>
  );
}

export interface FileListProps {
  items: ScanEntry[];
  selection: ReadonlySet<EntryKey>;
  onToggle: (key: EntryKey) => void;
  onStreams: (e: ScanEntry) => void;
  volumePath: string;
  lostVolume: LostVolumeRef | null;
  // Changes with the filters: the list then starts again at its first row.
  scrollKey?: string;
}

// Memoised: typing in the search field re-renders the review at once; the
// list follows when the filtered entries change.
export const FileList = memo(function FileList({ items, selection, onToggle, onStreams, volumePath, lostVolume, scrollKey }: FileListProps) {
  const { t } = useI18n();
  const rowProps = useMemo(
    () => ({ items, selection, onToggle, onStreams, volumePath, lostVolume }),
    [items, selection, onToggle, onStreams, volumePath, lostVolume],
  );
  // A row is left alone while it shows the same entry with the same tick
  // (the list behind it filtered anew, another row ticked).
  const rowEqual = useCallback(
    (a: RowData, b: RowData, index: number) =>
      a.items[index] === b.items[index] &&
      a.onToggle === b.onToggle &&
      a.onStreams === b.onStreams &&
      a.volumePath === b.volumePath &&
      a.lostVolume === b.lostVolume &&
      (a.selection === b.selection || a.selection.has(factsKey(a.items[index])) === b.selection.has(factsKey(b.items[index]))),
    [],
  );
  if (items.length === 0) {
    return (
      <div className="flex flex-1 items-center justify-center rounded-xl border border-surface-200 bg-surface-0 p-10 text-sm text-surface-600 shadow-sm">
        {t("noDeletedFiles")}
      </div>
    );
  }
  return (
    <div className="flex min-h-0 flex-1 flex-col overflow-hidden rounded-xl border border-surface-200 bg-surface-0 shadow-sm" data-testid="file-list">
      <SlotList
        rowComponent={FileRow}
        rowCount={items.length}
        rowHeight={ROW_HEIGHT}
        rowProps={rowProps}
        overscanCount={OVERSCAN}
        className="min-h-0 flex-1"
        rowEqual={rowEqual}
        scrollKey={scrollKey}
      />
    </div>
  );
});
