// The preview of one found file at a time: asked of the back end for the
// box the dialog shows it in (a large photo then comes scaled to it), the
// answer (or why it failed) kept until another file is asked for.  Every
// request asks again; an answer that comes after another file was asked
// for is dropped.
import { useCallback, useRef, useState } from "react";

import { invoke, rejectionText } from "../../bridge";
import type { LostVolumeRef, ScanEntry } from "../../bridge";

export interface PreviewState {
  entry: ScanEntry | null;
  loading: boolean;
  answer: string | null;
  error: string | null; // why the back end could not read the file
}

// The preview dialog's picture box in device pixels: the dialog is at most
// 896 pixels wide with 24 pixels of margin around it and 16 of padding in
// it, and the picture at most 70 % of the window's height.
export function previewBox(win: { innerWidth: number; innerHeight: number; devicePixelRatio?: number }): { maxWidth: number; maxHeight: number } {
  const dpr = win.devicePixelRatio && win.devicePixelRatio > 0 ? win.devicePixelRatio : 1;
  const width = Math.max(64, Math.min(896, win.innerWidth - 48) - 32);
  const height = Math.max(64, Math.floor(win.innerHeight * 0.7));
  return { maxWidth: Math.ceil(width * dpr), maxHeight: Math.ceil(height * dpr) };
}

export function usePreview(volumePath: string, lostVolume: LostVolumeRef | null) {
  const [state, setState] = useState<PreviewState>({ entry: null, loading: false, answer: null, error: null });
  const seq = useRef(0);
  const load = useCallback(
    (e: ScanEntry) => {
      const mine = ++seq.current;
      setState({ entry: e, loading: true, answer: null, error: null });
      invoke("get_file_preview", {
        volumePath,
        recordNumber: e.record_number,
        size: e.size,
        name: e.name,
        source: e.source,
        lostVolume,
        ...previewBox(window),
      })
        .then(
          (a) => ({ answer: typeof a === "string" ? a : null, error: null }),
          (err: unknown) => ({ answer: null, error: rejectionText(err) }),
        )
        .then(({ answer, error }) => {
          if (seq.current === mine) setState({ entry: e, loading: false, answer, error });
        });
    },
    [volumePath, lostVolume],
  );
  const clear = useCallback(() => {
    seq.current++;
    setState({ entry: null, loading: false, answer: null, error: null });
  }, []);
  return { ...state, load, clear };
}
