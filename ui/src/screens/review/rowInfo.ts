// What a row of the file list shows beside the name: whether a preview and
// the streams button are offered, the source label and the confidence pill;
// and how a preview answer is shown.
import { extensionOf, fileKindOf } from "../../frame/fileKind";
import { scoreBandOf } from "../../frame/scoreBand";
import { decodeTextDataUrl, TEXT_PREVIEW_EXTENSIONS } from "../../frame/textPreview";
import type { FileSource, ScanEntry } from "../../bridge";
import type { TextKey } from "../../texts";

const PREVIEW_VIDEO = new Set(["mp4", "m4v", "mov"]);
const PREVIEW_OTHER = new Set(["pdf", ...TEXT_PREVIEW_EXTENSIONS]);

export function canPreview(e: ScanEntry): boolean {
  if (e.is_dir || e.source === "NtfsIndex") return false;
  const ext = extensionOf(e.name);
  const kind = fileKindOf(e.name);
  return kind === "image" || (kind === "video" && PREVIEW_VIDEO.has(ext)) || PREVIEW_OTHER.has(ext);
}

export function hasStreams(e: ScanEntry): boolean {
  return !e.is_dir && e.source === "NtfsMft";
}

// Text keys of the source labels.
export const SOURCE_LABEL_KEYS: Record<FileSource, TextKey> = {
  NtfsMft: "sourceMft",
  NtfsIndex: "sourceIndex",
  FatDirectory: "sourceFat",
  ExfatDirectory: "sourceExfat",
  Carved: "sourceCarved",
  CarvedFragmented: "sourceCarved",
};

export type Confidence = { key: TextKey & ("confidenceHigh" | "confidencePartial" | "confidenceLost"); tone: "high" | "partial" | "lost" };

export function confidenceOf(score: number): Confidence {
  switch (scoreBandOf(score)) {
    case "excellent":
    case "good":
      return { key: "confidenceHigh", tone: "high" };
    case "partial":
      return { key: "confidencePartial", tone: "partial" };
    default:
      return { key: "confidenceLost", tone: "lost" };
  }
}

export type PreviewBody =
  | { kind: "loading" }
  | { kind: "none" }
  | { kind: "video"; url: string }
  | { kind: "pdf"; url: string }
  | { kind: "text"; text: string }
  | { kind: "image"; url: string };

export function previewBody(loading: boolean, answer: string | null): PreviewBody {
  if (loading) return { kind: "loading" };
  if (answer === null || typeof answer !== "string" || answer === "") return { kind: "none" };
  if (answer.startsWith("data:video/")) return { kind: "video", url: answer };
  if (answer.startsWith("data:application/pdf")) return { kind: "pdf", url: answer };
  if (answer.startsWith("data:text/plain")) return { kind: "text", text: decodeTextDataUrl(answer) };
  return { kind: "image", url: answer };
}
