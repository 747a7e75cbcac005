// The virtualised list of found entries under the heads of its columns
// (./ListHead.tsx, a click sorts): fixed rows of 60 pixels, only the rows in
// view are rendered.  Each row shows the tick box, the file-type icon, the
// name with its badges and buttons, the path, time, size, source and the
// confidence pill; a click on a row shows the file's details.  The preview
// and the details are opened here, over the whole list, and the arrow keys
// go through the list's files from there.
//
// Rows are recycled (./SlotList.tsx): as the list scrolls, the row that
// leaves at one end comes back at the other with the next entry.
import { Eye, File, FileArchive, FileCode, FileCog, FileImage, FileMusic, FilePlay, FileText, Folder, Layers, SearchX } from "lucide-react";
import {
  memo,
  useCallback,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ComponentType,
  type CSSProperties,
  type MouseEvent,
  type ReactElement,
} from "react";

import type { FileSource, LostVolumeRef, ScanEntry } from "../../bridge";
import { useFileTypeIcon } from "./fileIcons";
import { entryKey, shownPath, type EntryKey } from "../../frame/entries";
import { extensionOf, FILE_KIND_COLORS, fileKindOf, type FileKind } from "../../frame/fileKind";
import { formatBytes, formatDateTime } from "../../frame/format";
import { useI18n } from "../../frame/i18n";
import { fill } from "../../texts/screenTexts";
import { DetailsDialog } from "./DetailsDialog";
import { COLUMN, ListHead } from "./ListHead";
import { PreviewDialog } from "./PreviewDialog";
import { neighbour } from "./neighbours";
import { canPreview, confidenceOf, hasStreams, SOURCE_LABEL_KEYS, type Confidence } from "./rowInfo";
import { SlotList, type SlotRowProps } from "./SlotList";
import type { ReviewSort } from "./sort";
import { usePreview } from "./usePreview";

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
  onPreview: (e: ScanEntry) => void;
  onDetails: (e: ScanEntry) => void;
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

function FileRow({ index, style, ariaAttributes, items, selection, onToggle, onStreams, onPreview, onDetails }: SlotRowProps & RowData) {
  const { t, lang } = useI18n();
  const e = items[index];
  const facts = factsOf(e, lang);
  const { key, path, conf } = facts;
  const selected = selection.has(key);
  // A click anywhere on the row but its controls shows the file's details.
  const onRowClick = (ev: MouseEvent<HTMLDivElement>) => {
    if ((ev.target as HTMLElement).closest("button, input, a, label")) return;
    onDetails(e);
  };

  const indexOnly = e.source === "NtfsIndex";
  const labelKey = SOURCE_LABEL_KEYS[e.source as FileSource] as (typeof SOURCE_LABEL_KEYS)[FileSource] | undefined;
  const sourceText = indexOnly ? t("metadataOnlySource") : labelKey ? t(labelKey) : e.source;
  const sourceTip = indexOnly ? t("metadataOnlySourceTip") : sourceText;
  const name = e.name || t("unnamed");

  return (
    <div
      {...ariaAttributes}
      style={style}
      className={`flex cursor-pointer items-center gap-3 border-b border-surface-150 px-3 transition-colors ${
        selected ? "bg-accent-50" : "hover:bg-surface-50"
      }`}
      data-testid="file-row"
      data-name={e.name}
      onClick={onRowClick}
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
          <button
            type="button"
            onClick={() => onDetails(e)}
            className={`kd-name min-w-0 truncate rounded text-left text-sm font-medium hover:underline ${e.name ? "text-surface-900" : "italic text-surface-600"}`}
            title={fill(t("detailsOpen"), { name })}
            data-testid="file-name"
          >
            {name}
          </button>
          {indexOnly && (
            <span
              className="shrink-0 rounded-md bg-surface-150 px-1.5 py-0.5 text-[11px] font-medium text-surface-600"
              title={t("metadataOnlyTooltip")}
            >
              {t("metadataOnly")}
            </span>
          )}
          {/* The name keeps its room: where the line is short the mark gives way first. */}
          {e.found_by_signature === true && (
            <span
              className="min-w-[3.5rem] max-w-max grow basis-0 truncate rounded-md bg-accent-50 px-1.5 py-0.5 text-[11px] font-medium text-accent-700"
              title={t("foundBySignatureTip")}
              data-testid="signature-mark"
            >
              {t("foundBySignature")}
            </span>
          )}
          {facts.preview && (
            <button
              type="button"
              onClick={() => onPreview(e)}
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
      {/* Two lines (date, then time) where the window is narrow. */}
      <span className={`${COLUMN.time} text-[11px] leading-tight tabular-nums text-surface-600 lg:whitespace-nowrap lg:text-xs`} data-testid="file-time">
        {facts.time}
      </span>
      <span className={`${COLUMN.size} text-right text-xs font-medium tabular-nums text-surface-800`} data-testid="file-size">
        {facts.size}
      </span>
      <span className={`${COLUMN.source} truncate text-xs text-surface-600`} title={sourceTip}>
        {sourceText}
      </span>
      <span
        className={`${COLUMN.score} truncate rounded-full px-2 py-0.5 text-center text-[11px] font-medium ring-1 ring-inset ${PILL_TONES[conf.tone]}`}
        title={t("provisionalTip")}
      >
        {t(conf.key)} · {t("provisional")}
      </span>
    </div>
  );
}

export interface FileListProps {
  items: ScanEntry[]; // filtered and sorted
  selection: ReadonlySet<EntryKey>;
  onToggle: (key: EntryKey) => void;
  onStreams: (e: ScanEntry) => void;
  volumePath: string;
  lostVolume: LostVolumeRef | null;
  clusterSize: number | null;
  sort: ReviewSort | null;
  onSortChange: (sort: ReviewSort | null) => void;
  // Some filter narrows the list (an empty list then says nothing matches).
  filtered: boolean;
  onClearFilters: () => void;
  // Changes with the filters and the order: the list then starts again at
  // its first row.
  scrollKey?: string;
}

type Open = { mode: "preview" | "details"; entry: ScanEntry } | null;

// Memoised: typing in the search field re-renders the review at once; the
// list follows when the filtered entries change.
export const FileList = memo(function FileList({
  items,
  selection,
  onToggle,
  onStreams,
  volumePath,
  lostVolume,
  clusterSize,
  sort,
  onSortChange,
  filtered,
  onClearFilters,
  scrollKey,
}: FileListProps) {
  const { t } = useI18n();
  const [open, setOpen] = useState<Open>(null);
  const [reveal, setReveal] = useState<{ index: number; seq: number } | undefined>(undefined);
  const preview = usePreview(volumePath, lostVolume);
  // The rows' callbacks stay the same for the list's life (rows are left
  // alone while they show the same entry); they read the latest list.
  const latest = useRef(items);
  useLayoutEffect(() => {
    latest.current = items;
  }, [items]);
  const { load } = preview;
  const onPreview = useCallback(
    (e: ScanEntry) => {
      setOpen({ mode: "preview", entry: e });
      load(e);
    },
    [load],
  );
  const onDetails = useCallback((e: ScanEntry) => setOpen({ mode: "details", entry: e }), []);
  // The next or previous file the open dialog can show, or null.
  const step = (dir: 1 | -1): ScanEntry | null => {
    if (open === null) return null;
    return neighbour(latest.current, open.entry, dir, open.mode === "preview" ? canPreview : undefined);
  };
  const go = (e: ScanEntry | null) => {
    if (e === null || open === null) return;
    setOpen({ mode: open.mode, entry: e });
    if (open.mode === "preview") load(e);
    const index = latest.current.indexOf(e);
    if (index >= 0) setReveal((r) => ({ index, seq: (r?.seq ?? 0) + 1 }));
  };
  const close = () => {
    setOpen(null);
    preview.clear();
  };

  const rowProps = useMemo(
    () => ({ items, selection, onToggle, onStreams, onPreview, onDetails }),
    [items, selection, onToggle, onStreams, onPreview, onDetails],
  );
  // A row is left alone while it shows the same entry with the same tick
  // (the list behind it filtered anew, another row ticked).
  const rowEqual = useCallback(
    (a: RowData, b: RowData, index: number) =>
      a.items[index] === b.items[index] &&
      a.onToggle === b.onToggle &&
      a.onStreams === b.onStreams &&
      a.onPreview === b.onPreview &&
      a.onDetails === b.onDetails &&
      (a.selection === b.selection || a.selection.has(factsKey(a.items[index])) === b.selection.has(factsKey(b.items[index]))),
    [],
  );

  let dialog: ReactElement | null = null;
  if (open !== null) {
    const prev = step(-1);
    const next = step(1);
    const nav = { onPrevious: prev ? () => go(prev) : null, onNext: next ? () => go(next) : null };
    dialog =
      open.mode === "preview" ? (
        <PreviewDialog
          entry={open.entry}
          loading={preview.entry !== open.entry || preview.loading}
          answer={preview.entry === open.entry ? preview.answer : null}
          error={preview.entry === open.entry ? preview.error : null}
          onClose={close}
          {...nav}
        />
      ) : (
        <DetailsDialog
          entry={open.entry}
          clusterSize={clusterSize}
          selected={selection.has(factsKey(open.entry))}
          onToggle={() => onToggle(factsKey(open.entry))}
          onPreview={canPreview(open.entry) ? () => onPreview(open.entry) : null}
          onStreams={
            hasStreams(open.entry)
              ? () => {
                  close();
                  onStreams(open.entry);
                }
              : null
          }
          onClose={close}
          {...nav}
        />
      );
  }

  if (items.length === 0) {
    return (
      <div
        className="flex flex-1 flex-col items-center justify-center gap-3 rounded-xl border border-surface-200 bg-surface-0 p-10 text-sm text-surface-600 shadow-sm"
        data-testid="file-list-empty"
        data-filtered={filtered}
      >
        {filtered ? (
          <>
            <SearchX className="h-6 w-6 text-surface-400" aria-hidden />
            <p>{t("noFilterMatch")}</p>
            <button
              type="button"
              onClick={onClearFilters}
              data-testid="clear-filters"
              className="rounded-lg border border-surface-200 bg-surface-0 px-3 py-1.5 text-sm font-medium text-surface-800 hover:bg-surface-100"
            >
              {t("clearFilters")}
            </button>
          </>
        ) : (
          <p>{t("noDeletedFiles")}</p>
        )}
        {dialog}
      </div>
    );
  }
  return (
    <div className="flex min-h-0 flex-1 flex-col overflow-hidden rounded-xl border border-surface-200 bg-surface-0 shadow-sm" data-testid="file-list">
      <ListHead sort={sort} onSort={onSortChange} />
      <SlotList
        rowComponent={FileRow}
        rowCount={items.length}
        rowHeight={ROW_HEIGHT}
        rowProps={rowProps}
        overscanCount={OVERSCAN}
        className="min-h-0 flex-1"
        rowEqual={rowEqual}
        scrollKey={scrollKey}
        reveal={reveal}
      />
      {dialog}
    </div>
  );
});
