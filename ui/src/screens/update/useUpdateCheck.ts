// Checks the update feed when the page starts and then every hour.  Each
// check replaces the previous result, so a later failed check withdraws an
// earlier notice.  Results that arrive after the page went away are dropped.
import { useEffect, useState } from "react";

import { updateFeedAddress } from "./feedAddress";
import { CHECK_INTERVAL_MS, checkForUpdate, type UpdateInfo } from "./updateCheck";

export function useUpdateCheck(feedAddress: () => string | null = updateFeedAddress): UpdateInfo | null {
  const [info, setInfo] = useState<UpdateInfo | null>(null);
  useEffect(() => {
    const feed = feedAddress();
    if (!feed) return;
    let alive = true;
    const run = () => {
      void checkForUpdate(feed).then((result) => {
        if (alive) setInfo(result);
      });
    };
    run();
    const timer = setInterval(run, CHECK_INTERVAL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [feedAddress]);
  return info;
}
