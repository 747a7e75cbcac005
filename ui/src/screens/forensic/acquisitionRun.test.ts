import { describe, expect, it } from "vitest";

import type { ImageManifest } from "../../bridge";
import { NO_RUN, shownPart, stepRun, type AcquisitionRun, type RunStep } from "./acquisitionRun";

const MANIFEST: ImageManifest = { imagePath: "/c/K-1/K-1.img", imageLen: 8, sha256: "ab", verified: true, unreadable: [] };
const steps = (s: AcquisitionRun, ...list: RunStep[]) => list.reduce(stepRun, s);
const finished = steps(
  NO_RUN,
  { type: "started", at: 1 },
  { type: "acquired", manifest: MANIFEST },
  { type: "logChecked", verdict: { status: "valid", entries: 3, last_hash: "h" } },
  { type: "ended" },
);

describe("the acquisition's record", () => {
  it("leaves nothing of an earlier run when a new one starts", () => {
    const earlier = steps(finished, { type: "reportStarted" }, { type: "reportWritten", path: "/c/K-1/report.html" }, {
      type: "reportEnded",
      failure: null,
    });
    const again = stepRun(earlier, { type: "started", at: 5 });
    expect(again).toEqual({ ...NO_RUN, running: true, progress: { done: 0, total: 0 }, startedAt: 5 });
    expect(shownPart(again)).toBe("progress");
  });

  it("drops the earlier report's path as soon as another report is asked for, and shows why it failed", () => {
    const written = steps(finished, { type: "reportStarted" }, { type: "reportWritten", path: "/c/K-1/report.html" }, {
      type: "reportEnded",
      failure: null,
    });
    expect(written.reportPath).toBe("/c/K-1/report.html");
    const asked = stepRun(written, { type: "reportStarted" });
    expect(asked.reportPath).toBeNull();
    const failed = steps(asked, { type: "logChecked", verdict: { status: "broken", seq: 2 } }, {
      type: "reportEnded",
      failure: "audit log is broken",
    });
    expect(failed).toMatchObject({ reporting: false, reportPath: null, reportError: "audit log is broken", error: null });
    expect(shownPart(failed)).toBe("result");
    // The next attempt starts clean again.
    expect(stepRun(failed, { type: "reportStarted" }).reportError).toBeNull();
  });

  it("asks to stop only while running, and a refused stop says why", () => {
    expect(stepRun(finished, { type: "stopAsked" }).stopping).toBe(false);
    const running = stepRun(NO_RUN, { type: "started", at: 1 });
    const refused = steps(running, { type: "stopAsked" }, { type: "stopRefused", text: "cannot stop" });
    expect(refused).toMatchObject({ running: true, stopping: false, error: "cannot stop" });
  });

  it("shows the stop, the failure or nothing once a run ends without an image", () => {
    const running = stepRun(NO_RUN, { type: "started", at: 1 });
    expect(shownPart(steps(running, { type: "stopped", caseDir: "/c/K-1" }, { type: "ended" }))).toBe("stopped");
    expect(shownPart(steps(running, { type: "failed", text: "Enter the examiner." }, { type: "ended" }))).toBe("error");
    expect(shownPart(NO_RUN)).toBeNull();
    // A late progress event after the end changes nothing.
    const ended = stepRun(running, { type: "ended" });
    expect(stepRun(ended, { type: "progressed", progress: { done: 9, total: 9 } })).toBe(ended);
  });
});

describe("hashing the image again", () => {
  const verdict = { status: "valid", entries: 5, last_hash: "h2" } as const;
  const outcome = {
    imagePath: MANIFEST.imagePath,
    length: 8,
    sha256: "ab",
    manifestSha256: "ab",
    manifestMatch: true,
    logSha256: "ab",
    logMatch: true,
    entry: 5,
  };

  it("moves only its own line while it runs, and no late event brings the line back", () => {
    expect(stepRun(NO_RUN, { type: "rehashStarted" })).toBe(NO_RUN); // no image to hash
    const hashing = stepRun(finished, { type: "rehashStarted" });
    expect(hashing.rehashing).toEqual({ done: 0, total: 8, pass: "rehash" });
    expect(stepRun(hashing, { type: "rehashStarted" })).toBe(hashing); // one at a time
    const moved = stepRun(hashing, { type: "progressed", progress: { done: 4, total: 8, pass: "rehash" } });
    expect(moved).toEqual({ ...hashing, rehashing: { done: 4, total: 8, pass: "rehash" } });
    const ended = stepRun(moved, { type: "rehashEnded", outcome, verdict, failure: null });
    expect(ended).toMatchObject({ rehashing: null, rehash: outcome, logVerdict: verdict, rehashError: null, error: null });
    expect(stepRun(ended, { type: "progressed", progress: { done: 8, total: 8, pass: "rehash" } })).toBe(ended);
    // The next re-hash drops the earlier finding until it has its own.
    expect(stepRun(ended, { type: "rehashStarted" }).rehash).toBeNull();
  });

  it("says a failure under its button, and a new run leaves nothing of it", () => {
    const failed = steps(finished, { type: "rehashStarted" }, {
      type: "rehashEnded",
      outcome: null,
      verdict,
      failure: "image file missing",
    });
    expect(failed).toMatchObject({ rehashing: null, rehash: null, rehashError: "image file missing", error: null });
    expect(shownPart(failed)).toBe("result");
    expect(stepRun(failed, { type: "rehashStarted" }).rehashError).toBeNull();
    expect(stepRun(failed, { type: "started", at: 9 }).rehashError).toBeNull();
  });

  it("drops the answer of a re-hash when a new run started before it came", () => {
    const hashing = stepRun(finished, { type: "rehashStarted" });
    const next = stepRun(hashing, { type: "started", at: 9 });
    expect(stepRun(next, { type: "progressed", progress: { done: 4, total: 8, pass: "rehash" } })).toBe(next);
    expect(stepRun(next, { type: "rehashEnded", outcome, verdict, failure: null })).toBe(next);
    // The run's own passes still move its progress.
    const copying = stepRun(next, { type: "progressed", progress: { done: 2, total: 8, pass: "copy", retryBytes: 512 } });
    expect(copying.progress).toEqual({ done: 2, total: 8, pass: "copy", retryBytes: 512 });
  });
});
