// The incremental count of found files per category and the largest ones.
import { fileKindOf, type FileKind } from "../../frame/fileKind";
import type { ScanEntry } from "../../bridge";
import type { TextKey } from "../../texts";

export type Category = "image" | "document" | "video" | "archive" | "audio" | "other";

export const CATEGORIES: readonly { kind: Category; key: TextKey }[] = [
  { kind: "image", key: "typePhotos" },
  { kind: "document", key: "typeDocuments" },
  { kind: "video", key: "typeVideos" },
  { kind: "archive", key: "typeArchives" },
  { kind: "audio", key: "typeAudio" },
  { kind: "other", key: "typeOther" },
];

export const MAX_TILES = 36;

export interface Tile {
  name: string; // "" for an unnamed file
  size: number;
  category: Category;
  score: number;
}

export function categoryOf(kind: FileKind): Category {
  return kind === "code" || kind === "system" ? "other" : kind;
}

export interface FoundTypes {
  counted: number;
  files: number;
  perCategory: Record<Category, { count: number; bytes: number }>;
  tiles: Tile[];
}

export function emptyFoundTypes(): FoundTypes {
  const perCategory = {} as FoundTypes["perCategory"];
  for (const c of CATEGORIES) perCategory[c.kind] = { count: 0, bytes: 0 };
  return { counted: 0, files: 0, perCategory, tiles: [] };
}

// Counts the entries added since the last pass (in place); starts over
// when the list got shorter.  Returns the state to use.
export function countFoundTypes(state: FoundTypes, entries: readonly ScanEntry[]): FoundTypes {
  const s = entries.length < state.counted ? emptyFoundTypes() : state;
  for (let i = s.counted; i < entries.length; i++) {
    const e = entries[i];
    if (!e || e.is_dir || !(e.size > 0)) continue;
    const category = categoryOf(fileKindOf(e.name ?? ""));
    const c = s.perCategory[category];
    c.count += 1;
    c.bytes += e.size;
    s.files += 1;
    const tile: Tile = { name: e.name ?? "", size: e.size, category, score: e.recoverability_score };
    if (s.tiles.length < MAX_TILES) {
      s.tiles.push(tile);
      s.tiles.sort((a, b) => b.size - a.size);
    } else if (tile.size > s.tiles[s.tiles.length - 1].size) {
      s.tiles[s.tiles.length - 1] = tile;
      s.tiles.sort((a, b) => b.size - a.size);
    }
  }
  s.counted = entries.length;
  return s;
}
