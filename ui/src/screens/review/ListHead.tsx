// The heads of the file list's columns, laid out as the rows are: a click on
// one sorts the list by it (./sort.ts says in which direction).
import { ArrowDown, ArrowUp, ChevronsUpDown } from "lucide-react";

import { useI18n } from "../../frame/i18n";
import { fill, type ScreenTextKey } from "../../texts/screenTexts";
import { nextSort, type ReviewSort, type SortKey } from "./sort";

// The columns' widths, shared with the rows.
export const COLUMN = {
  time: "hidden w-[84px] shrink-0 md:block lg:w-[168px]",
  size: "w-[72px] shrink-0",
  source: "hidden w-[104px] shrink-0 xl:block",
  score: "w-[132px] shrink-0",
} as const;

const LABELS: Record<SortKey, ScreenTextKey> = {
  name: "columnName",
  folder: "columnFolder",
  modified: "columnModified",
  size: "columnSize",
  score: "columnScore",
};

function SortHead({
  column,
  sort,
  onSort,
  align = "left",
  className = "",
  whole = false,
}: {
  column: SortKey;
  sort: ReviewSort | null;
  onSort: (s: ReviewSort | null) => void;
  align?: "left" | "right" | "center";
  className?: string;
  // Shown whole, running out of its column, rather than cut.
  whole?: boolean;
}) {
  const { t } = useI18n();
  const label = t(LABELS[column]);
  const on = sort?.key === column ? sort.dir : null;
  const next = nextSort(sort, column);
  const tip =
    on === null
      ? fill(t("sortBy"), { column: label })
      : next === null
        ? fill(t("sortedLast"), { column: label })
        : fill(t(on === "asc" ? "sortedAsc" : "sortedDesc"), { column: label });
  const Icon = on === "asc" ? ArrowUp : on === "desc" ? ArrowDown : ChevronsUpDown;
  return (
    <button
      type="button"
      onClick={() => onSort(next)}
      title={tip}
      aria-label={tip}
      data-testid={`sort-${column}`}
      data-sort={on ?? "none"}
      className={`group inline-flex min-w-0 items-center gap-1 rounded-md px-1 py-0.5 text-xs font-semibold transition-colors hover:bg-surface-100 hover:text-surface-900 ${
        on ? "text-accent-700" : "text-surface-600"
      } ${align === "right" ? "justify-end" : align === "center" ? "justify-center" : ""} ${className}`}
    >
      <span className={whole ? "whitespace-nowrap" : "truncate"}>{label}</span>
      <Icon className={`h-3.5 w-3.5 shrink-0 ${on ? "" : "opacity-40 group-hover:opacity-80"}`} aria-hidden />
    </button>
  );
}

export function ListHead({ sort, onSort }: { sort: ReviewSort | null; onSort: (s: ReviewSort | null) => void }) {
  const { t } = useI18n();
  return (
    <div className="flex h-9 shrink-0 items-center gap-3 border-b border-surface-200 bg-surface-50 px-3" data-testid="list-head">
      {/* the tick box and the icon */}
      <span className="w-4 shrink-0" />
      <span className="w-10 shrink-0" />
      <div className="flex min-w-0 flex-1 items-center gap-1">
        <SortHead column="name" sort={sort} onSort={onSort} className="-ml-1" />
        <span className="hidden text-surface-300 md:inline">·</span>
        <SortHead column="folder" sort={sort} onSort={onSort} className="hidden md:inline-flex" />
      </div>
      <div className={COLUMN.time}>
        <SortHead column="modified" sort={sort} onSort={onSort} className="-ml-1" />
      </div>
      <div className={`${COLUMN.size} flex justify-end`}>
        {/* A longer name ("Dimensione") runs into the gap on its left. */}
        <SortHead column="size" sort={sort} onSort={onSort} align="right" className="-mr-1 shrink-0" whole />
      </div>
      <span className={`${COLUMN.source} truncate text-xs font-semibold text-surface-600`}>{t("columnSource")}</span>
      <div className={`${COLUMN.score} flex justify-center`}>
        <SortHead column="score" sort={sort} onSort={onSort} align="center" />
      </div>
    </div>
  );
}
