// The review filters as the frame keeps them: the query as typed and the
// same text once it has been unchanged for 200 ms, the kind, and the size
// and date inputs.
import { useCallback, useEffect, useState } from "react";

import type { KindChoice } from "./filter";
import type { FilterBarValues } from "./FilterBar";

export interface ReviewFilters extends FilterBarValues {
  debouncedQuery: string;
}

export const QUERY_DEBOUNCE_MS = 200;

export const EMPTY_FILTERS: ReviewFilters = {
  query: "",
  debouncedQuery: "",
  kind: "all" as KindChoice,
  minSizeMb: "",
  maxSizeMb: "",
  fromDate: "",
  toDate: "",
};

export function useReviewFilters(): [ReviewFilters, (patch: Partial<FilterBarValues>) => void] {
  const [values, setValues] = useState<FilterBarValues>(EMPTY_FILTERS);
  const [debouncedQuery, setDebounced] = useState("");
  useEffect(() => {
    const timer = setTimeout(() => setDebounced(values.query), QUERY_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [values.query]);
  const update = useCallback((patch: Partial<FilterBarValues>) => setValues((v) => ({ ...v, ...patch })), []);
  return [{ ...values, debouncedQuery }, update];
}
