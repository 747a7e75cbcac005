// The disks and their volumes as the shell lists them, for every screen that
// offers a choice of disk: fetched once on mount, again on refresh(), and,
// when asked, polled lightly while the page is visible.
import { useCallback, useEffect, useState } from "react";

import { invoke, rejectionText, type DiskInfo } from "../bridge";

const DISK_POLL_MS = 2500;

export interface DiskList {
  // null until the first answer.
  disks: DiskInfo[] | null;
  // The text of the last failed fetch on mount or refresh (a failed poll
  // leaves the list and this as they are); cleared by refresh().
  error: string | null;
  refreshing: boolean;
  refresh: () => void;
}

// The two lists describe the same disks and volumes, field for field.
export function sameDiskList(a: readonly DiskInfo[], b: readonly DiskInfo[]): boolean {
  return a.length === b.length && JSON.stringify(a) === JSON.stringify(b);
}

const NO_DISKS: readonly DiskInfo[] = [];

// For a screen that shows no error: the list, no disks once the fetch
// failed, null while it runs.
export function disksOrNone(l: DiskList): readonly DiskInfo[] | null {
  return l.disks ?? (l.error !== null ? NO_DISKS : null);
}

const asList = (d: DiskInfo[]) => (Array.isArray(d) ? d : []);

export function useDiskList({ poll = false }: { poll?: boolean } = {}): DiskList {
  const [disks, setDisks] = useState<DiskInfo[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [refreshing, setRefreshing] = useState(false);

  useEffect(() => {
    let alive = true;
    invoke("list_disks")
      .then((d) => alive && setDisks(asList(d)))
      .catch((e) => alive && setError(rejectionText(e)));
    return () => {
      alive = false;
    };
  }, []);

  // Disks attached or removed while the screen is shown appear without
  // Refresh.
  useEffect(() => {
    if (!poll) return;
    let alive = true;
    let inFlight = false;
    const tick = () => {
      if (inFlight || document.visibilityState !== "visible") return;
      inFlight = true;
      invoke("list_disks")
        .then((d) => {
          if (alive && Array.isArray(d)) setDisks((old) => (old !== null && sameDiskList(old, d) ? old : d));
        })
        .catch(() => undefined) // a failed poll leaves the list as it is
        .finally(() => {
          inFlight = false;
        });
    };
    const id = window.setInterval(tick, DISK_POLL_MS);
    return () => {
      alive = false;
      window.clearInterval(id);
    };
  }, [poll]);

  const refresh = useCallback(() => {
    setRefreshing(true);
    setError(null);
    invoke("list_disks")
      .then((d) => setDisks(asList(d)))
      .catch((e) => setError(rejectionText(e)))
      .finally(() => setRefreshing(false));
  }, []);

  return { disks, error, refreshing, refresh };
}
