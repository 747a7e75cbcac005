// What the details of a found file show: its folder, size, times, where the
// scan found it, its score and where its contents lie on the volume (the
// MFT record, the clusters, or the bytes a carve covers).
import { shownPath } from "../../frame/entries";
import { formatBytes, formatCount, formatDateTime, hexOffset } from "../../frame/format";
import type { FileSource, ScanEntry } from "../../bridge";
import { fill, type ScreenTextKey } from "../../texts/screenTexts";
import type { TextKey } from "../../texts";
import { confidenceOf, SOURCE_LABEL_KEYS } from "./rowInfo";
import { folderOf } from "./sort";

export interface DetailLine {
  label: ScreenTextKey;
  value: string;
  mono?: boolean; // a path
  testId: string;
}

type Lookup = (key: TextKey | ScreenTextKey) => string;

// Where the file's contents lie, as the readers read it back.
export function whereItLies(e: ScanEntry, clusterSize: number | null, t: Lookup): string {
  const n = e.record_number;
  switch (e.source as FileSource) {
    case "NtfsMft":
      return fill(t("whereRecord"), { record: formatCount(n) });
    case "NtfsIndex":
      return fill(t("whereIndexRecord"), { record: formatCount(n) });
    case "FatDirectory": {
      // Deleted FAT files are read as consecutive clusters from the first.
      if (!e.is_dir && e.size === 0) return t("whereNoClusters");
      if (!e.is_dir && clusterSize !== null && clusterSize > 0) {
        const count = Math.ceil(e.size / clusterSize);
        return fill(t("whereClusters"), { first: formatCount(n), last: formatCount(n + count - 1) });
      }
      return fill(t("whereCluster"), { first: formatCount(n) });
    }
    case "ExfatDirectory":
      if (!e.is_dir && e.size === 0) return t("whereNoClusters");
      return fill(t("whereCluster"), { first: formatCount(n) });
    case "Carved":
      return fill(t("whereBytes"), { from: hexOffset(n), to: hexOffset(n + Math.max(1, e.size) - 1) });
    case "CarvedFragmented":
      return fill(t("whereTwoPieces"), { from: hexOffset(n) });
    default:
      return formatCount(n);
  }
}

export function detailLines(e: ScanEntry, clusterSize: number | null, t: Lookup): DetailLine[] {
  const labelKey = SOURCE_LABEL_KEYS[e.source as FileSource] as TextKey | undefined;
  const conf = confidenceOf(e.recoverability_score);
  const lines: DetailLine[] = [
    { label: "detailsFolder", value: shownPath(folderOf(e.path)) || "/", mono: true, testId: "details-folder" },
  ];
  if (!e.is_dir) {
    lines.push({
      label: "detailsSize",
      value: `${formatBytes(e.size)} (${fill(t("detailsBytes"), { count: formatCount(e.size) })})`,
      testId: "details-size",
    });
  }
  lines.push(
    { label: "detailsModified", value: formatDateTime(e.modified), testId: "details-modified" },
    { label: "detailsCreated", value: formatDateTime(e.created), testId: "details-created" },
    {
      label: "detailsSource",
      value: `${labelKey ? t(labelKey) : e.source}${e.found_by_signature === true ? ` · ${t("foundBySignature")}` : ""}`,
      testId: "details-source",
    },
    {
      label: "detailsScore",
      value: `${fill(t("detailsScoreOf"), { score: e.recoverability_score })} · ${t(conf.key)} · ${t("provisional")}`,
      testId: "details-score",
    },
    { label: "detailsWhere", value: whereItLies(e, clusterSize, t), testId: "details-where" },
    { label: "detailsState", value: t(e.deleted ? "detailsDeleted" : "detailsPresent"), testId: "details-state" },
  );
  return lines;
}
