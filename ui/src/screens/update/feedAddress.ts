// Where the update feed lives.  It is a build setting: the page is built with
// VITE_KD_UPDATE_FEED set to the feed's https address; left empty, the check
// is off.  Under the test bridge (a test-only program) a test may point the
// page at a feed of its own on this machine's loopback address through the
// local-storage entry below; the window never reads that entry.
import { transportKind } from "../../bridge";
import { acceptFeedUrl } from "./updateCheck";

export const TEST_FEED_STORAGE_KEY = "kelvadrome.test.updateFeed";

export function builtInFeedAddress(): string {
  const value: unknown = import.meta.env.VITE_KD_UPDATE_FEED;
  return typeof value === "string" ? value.trim() : "";
}

// The feed to check, or null when the check is off (no feed set, or one that
// breaks the https rule).
export function updateFeedAddress(): string | null {
  let underTestBridge = false;
  try {
    underTestBridge = transportKind() === "http";
  } catch {
    underTestBridge = false;
  }
  let feed = builtInFeedAddress();
  if (underTestBridge) {
    try {
      feed = window.localStorage.getItem(TEST_FEED_STORAGE_KEY)?.trim() || feed;
    } catch {
      // storage refused: keep the built-in address
    }
  }
  if (!feed || !acceptFeedUrl(feed, underTestBridge)) return null;
  return feed;
}
