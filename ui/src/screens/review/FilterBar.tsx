// The filter row of the review step: search text, kind chips, size and
// date bounds, and the count of what is shown.
import { Search } from "lucide-react";

import { readableTextOn } from "../../frame/contrast";
import { FILE_KIND_COLORS } from "../../frame/fileKind";
import { useBrowserLanguage, useI18n } from "../../frame/i18n";
import type { ScreenTextKey } from "../../texts/screenTexts";
import type { ReviewFilters } from "../../frame/screenProps";
import type { KindChoice } from "./filter";

export const KIND_CHOICES: { value: KindChoice; label: ScreenTextKey }[] = [
  { value: "all", label: "filterAll" },
  { value: "image", label: "filterImages" },
  { value: "video", label: "filterVideos" },
  { value: "audio", label: "filterAudio" },
  { value: "document", label: "filterDocuments" },
  { value: "archive", label: "filterArchives" },
  { value: "code", label: "filterCode" },
  { value: "system", label: "filterSystem" },
  { value: "other", label: "filterOther" },
];

const ALL_COLOR = "#4b5563";

export type FilterBarValues = ReviewFilters;

export interface FilterBarProps {
  values: FilterBarValues;
  onChange: (patch: Partial<FilterBarValues>) => void;
  count: string;
  countQuery?: string; // the search text the count and the list follow now
}

const inputClass =
  "h-8 rounded-lg border border-surface-200 bg-surface-0 px-2 text-sm text-surface-900 outline-none transition placeholder:text-surface-400 focus:border-accent-400 focus:ring-2 focus:ring-accent-100";

export function FilterBar({ values, onChange, count, countQuery }: FilterBarProps) {
  const { t, lang } = useI18n();
  const browserLang = useBrowserLanguage();
  return (
    <div className="flex flex-wrap items-center gap-2" data-testid="filter-bar">
      <label className="relative min-w-[220px] flex-1 basis-[260px]">
        <Search className="pointer-events-none absolute left-2.5 top-1/2 h-4 w-4 -translate-y-1/2 text-surface-400" />
        <input
          type="search"
          value={values.query}
          onChange={(e) => onChange({ query: e.target.value })}
          placeholder={t("filterSearch")}
          className={`${inputClass} w-full pl-8`}
        />
      </label>
      <div className="flex flex-wrap items-center gap-1" role="group" aria-label={t("filterKind")}>
        {KIND_CHOICES.map((c) => {
          const active = values.kind === c.value;
          const color = c.value === "all" ? ALL_COLOR : FILE_KIND_COLORS[c.value];
          return (
            <button
              key={c.value}
              type="button"
              aria-pressed={active}
              onClick={() => onChange({ kind: c.value })}
              className={`h-7 rounded-full border px-2.5 text-xs font-medium transition ${
                active ? "shadow-sm" : "border-surface-200 bg-surface-0 text-surface-700 hover:bg-surface-100"
              }`}
              style={active ? { backgroundColor: color, borderColor: color, color: readableTextOn(color) } : undefined}
            >
              {t(c.label)}
            </button>
          );
        })}
      </div>
      <div className="flex items-center gap-1">
        <input
          type="number"
          min={0}
          step="any"
          aria-label={t("filterMinSize")}
          placeholder={t("filterMinPlaceholder")}
          value={values.minSizeMb}
          onChange={(e) => onChange({ minSizeMb: e.target.value })}
          className={`${inputClass} w-[88px]`}
        />
        <span className="text-surface-400">–</span>
        <input
          type="number"
          min={0}
          step="any"
          aria-label={t("filterMaxSize")}
          placeholder={t("filterMaxPlaceholder")}
          value={values.maxSizeMb}
          onChange={(e) => onChange({ maxSizeMb: e.target.value })}
          className={`${inputClass} w-[88px]`}
        />
      </div>
      <div className="flex items-center gap-1">
        {/* The browser writes the day, month and year in its own language
            (the window takes the page's), fixed when the field is made: a
            new field for another language. */}
        <input
          key={`from:${lang}:${browserLang}`}
          lang={lang}
          type="date"
          aria-label={t("filterFrom")}
          value={values.fromDate}
          onChange={(e) => onChange({ fromDate: e.target.value })}
          className={`${inputClass} w-[132px]`}
        />
        <span className="text-surface-400">–</span>
        <input
          key={`to:${lang}:${browserLang}`}
          lang={lang}
          type="date"
          aria-label={t("filterTo")}
          value={values.toDate}
          onChange={(e) => onChange({ toDate: e.target.value })}
          className={`${inputClass} w-[132px]`}
        />
      </div>
      <span className="ml-auto whitespace-nowrap pl-2 text-xs font-medium tabular-nums text-surface-600" data-testid="filter-count" data-query={countQuery}>
        {count}
      </span>
    </div>
  );
}
