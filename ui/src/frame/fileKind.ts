// The category of a file by its name's extension, and each category's colour.
export type FileKind = "image" | "video" | "audio" | "document" | "archive" | "code" | "system" | "other";

export const FILE_KINDS: readonly FileKind[] = [
  "image", "video", "audio", "document", "archive", "code", "system", "other",
];

const EXTENSIONS: Record<Exclude<FileKind, "other">, string[]> = {
  image: ["jpg", "jpeg", "png", "gif", "bmp", "webp", "tif", "tiff", "heic", "svg", "raw", "cr2", "nef"],
  video: ["mp4", "mov", "avi", "mkv", "wmv", "m4v"],
  audio: ["mp3", "wav", "flac", "aac", "m4a", "ogg"],
  document: ["pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt", "rtf", "msg", "eml"],
  archive: ["zip", "rar", "7z", "tar", "gz"],
  code: ["js", "ts", "tsx", "jsx", "rs", "py", "c", "cpp", "h", "java", "json", "html", "css"],
  system: ["dll", "exe", "sys", "tmp", "log"],
};

const KIND_BY_EXTENSION = new Map<string, FileKind>(
  Object.entries(EXTENSIONS).flatMap(([kind, exts]) => exts.map((e) => [e, kind as FileKind] as const)),
);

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

// The text after the last ".", lower-cased; "" when the name has no dot,
// its only dot in first place, or ends in a dot.
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  if (dot <= 0 || dot === name.length - 1) return "";
  return name.slice(dot + 1).toLowerCase();
}

export function fileKindOf(name: string): FileKind {
  return KIND_BY_EXTENSION.get(extensionOf(name)) ?? "other";
}
