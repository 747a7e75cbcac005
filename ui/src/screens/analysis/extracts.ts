// Text extracts for a run with text: the start of each ticked text file,
// read from the scanned volume through the preview command (the same bytes
// the preview shows).  The back end redacts each extract whole and then cuts
// it to 2,000 characters, so a little more is read than is sent: a name or
// number that crosses the cut is still seen whole by the redaction.
import { invoke, type LostVolumeRef, type ScanEntry } from "../../bridge";
import { extensionOf } from "../../frame/fileKind";
import { decodeTextDataUrl, TEXT_PREVIEW_EXTENSIONS } from "../../frame/textPreview";

export const EXTRACT_CHARS = 4000;
const EXTRACT_BYTES = EXTRACT_CHARS * 4; // a UTF-8 character takes at most four bytes
const PARALLEL_READS = 4;

export interface ScannedVolume {
  volumePath: string;
  lostVolume: LostVolumeRef | null;
}

// Whether a file can give a text extract: its name is one the preview reads as text.
export function hasTextName(e: Pick<ScanEntry, "name" | "is_dir">): boolean {
  return !e.is_dir && (TEXT_PREVIEW_EXTENSIONS as readonly string[]).includes(extensionOf(e.name));
}

// The first EXTRACT_CHARS characters of a preview answer, or null when the
// answer is no text or holds only white space.
export function extractOfPreview(answer: unknown): string | null {
  if (typeof answer !== "string" || !answer.startsWith("data:text/plain")) return null;
  const text = [...decodeTextDataUrl(answer, EXTRACT_BYTES)].slice(0, EXTRACT_CHARS).join("");
  return text.trim() === "" ? null : text;
}

// The extracts of the files that have one, by the files' position in the
// list.  A file that cannot be read gives none; the others are still read.
export async function readExtracts(files: readonly ScanEntry[], volume: ScannedVolume): Promise<Map<number, string>> {
  const out = new Map<number, string>();
  const todo = files.map((e, i) => [e, i] as const).filter(([e]) => hasTextName(e));
  let next = 0;
  const worker = async () => {
    while (next < todo.length) {
      const [e, i] = todo[next++];
      const answer = await invoke("get_file_preview", {
        volumePath: volume.volumePath,
        recordNumber: e.record_number,
        size: e.size,
        name: e.name,
        source: e.source,
        lostVolume: volume.lostVolume,
      }).catch(() => null);
      const text = extractOfPreview(answer);
      if (text !== null) out.set(i, text);
    }
  };
  await Promise.all(Array.from({ length: Math.min(PARALLEL_READS, todo.length) }, worker));
  return out;
}
