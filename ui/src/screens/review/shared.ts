// Records and helpers the review step shares with the rest of the page: the
// scan entry as the back end sends it, its identity in the page, its file
// kind and score band, and the size and time formatters.
export type FileSource = "NtfsMft" | "NtfsIndex" | "FatDirectory" | "ExfatDirectory" | "Carved" | "CarvedFragmented";

export interface ScanEntry {
  record_number: number;
  name: string;
  path: string;
  size: number;
  is_dir: boolean;
  deleted: boolean;
  created: number | null;
  modified: number | null;
  recoverability_score: number;
  source: FileSource;
}

export interface LostVolumeRef {
  devicePath: string;
  offset: number;
  size: number;
}

export type FileKind = "image" | "video" | "audio" | "document" | "archive" | "code" | "system" | "other";

const KIND_EXTENSIONS: Record<Exclude<FileKind, "other">, string[]> = {
  image: ["jpg", "jpeg", "png", "gif", "bmp", "webp", "tif", "tiff", "heic", "svg", "raw", "cr2", "nef"],
  video: ["mp4", "mov", "avi", "mkv", "wmv", "m4v"],
  audio: ["mp3", "wav", "flac", "aac", "m4a", "ogg"],
  document: ["pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt", "rtf", "msg", "eml"],
  archive: ["zip", "rar", "7z", "tar", "gz"],
  code: ["js", "ts", "tsx", "jsx", "rs", "py", "c", "cpp", "h", "java", "json", "html", "css"],
  system: ["dll", "exe", "sys", "tmp", "log"],
};

const KIND_BY_EXTENSION = new Map<string, FileKind>();
for (const [kind, exts] of Object.entries(KIND_EXTENSIONS)) {
  for (const e of exts) KIND_BY_EXTENSION.set(e, kind as FileKind);
}

export const FILE_KIND_COLORS: Record<FileKind, string> = {
  image: "#22d3ee",
  video: "#a78bfa",
  audio: "#f472b6",
  document: "#38bdf8",
  archive: "#fb923c",
  code: "#4ade80",
  system: "#94a3b8",
  other: "#64748b",
};

// The lower-cased text after the last dot; none when the name has no dot,
// begins with its only dot, or ends with a dot.
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  if (dot <= 0 || dot === name.length - 1) return "";
  return name.slice(dot + 1).toLowerCase();
}

export function fileKindOf(name: string): FileKind {
  return KIND_BY_EXTENSION.get(extensionOf(name)) ?? "other";
}

export type ScoreBand = "excellent" | "good" | "partial" | "poor";

export function scoreBand(score: number): ScoreBand {
  if (score >= 85) return "excellent";
  if (score >= 60) return "good";
  if (score >= 30) return "partial";
  return "poor";
}

export function entryKey(e: ScanEntry): string {
  return `${e.source}:${e.record_number}:${e.path}:${e.name}`;
}

const UNITS = ["B", "KB", "MB", "GB", "TB", "PB", "EB"];

export function formatBytes(n: number): string {
  if (!n || n <= 0) return "0 B";
  const i = Math.min(6, Math.floor(Math.log(n) / Math.log(1024)));
  const v = n / 1024 ** i;
  return `${i === 0 ? v.toFixed(0) : v.toFixed(1)} ${UNITS[i]}`;
}

export function formatDateTime(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined) return "—";
  return new Date(seconds * 1000).toLocaleString(undefined, {
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
  });
}
