// The preview of one found file, over the whole window: headed by the
// file's name and where it was, with the previous and next file of the list
// a key (or a button) away.
import { Eye, LoaderCircle } from "lucide-react";
import { useEffect, useMemo, useState } from "react";

import { shownPath } from "../../frame/entries";
import { formatBytes } from "../../frame/format";
import { useI18n } from "../../frame/i18n";
import { fill } from "../../texts/screenTexts";
import type { ScanEntry } from "../../bridge";
import { previewBody, type PreviewBody } from "./rowInfo";
import { FileDialog, type SteppingProps } from "./Stepping";

type FromBase64 = (text: string) => Uint8Array;

// A photo's preview comes as a data URL of up to 11 MB of Base64.  Set as an
// <img>'s address, that text is copied into the element and read again by
// the browser's loader (in chromium, passed to another process and back)
// before the picture is decoded.  Its bytes are turned into a blob here
// instead (the engine's own Base64 decoder, where it has one) and the image
// gets a short blob: address.  The last few are kept, by the answer, so a
// preview opened again shows the picture the browser has decoded already;
// an older one is given up.
const KEPT = 4;
const addresses = new Map<string, string>();

function blobAddress(url: string): string | null {
  const kept = addresses.get(url);
  if (kept !== undefined) {
    addresses.delete(url);
    addresses.set(url, kept); // the latest last
    return kept;
  }
  const fromBase64 = (Uint8Array as unknown as { fromBase64?: FromBase64 }).fromBase64;
  const comma = url.indexOf(",");
  const head = comma > 0 ? url.slice(0, comma) : "";
  if (typeof fromBase64 !== "function" || typeof URL.createObjectURL !== "function" || !head.startsWith("data:image/") || !head.endsWith(";base64")) {
    return null;
  }
  let address: string;
  try {
    const bytes = fromBase64(url.slice(comma + 1));
    address = URL.createObjectURL(new Blob([bytes as Uint8Array<ArrayBuffer>], { type: head.slice(5, head.indexOf(";")) }));
  } catch {
    return null; // not Base64 after all: the data URL as it is
  }
  addresses.set(url, address);
  for (const [old, a] of addresses) {
    if (addresses.size <= KEPT) break;
    addresses.delete(old);
    URL.revokeObjectURL(a);
  }
  return address;
}

function useImageAddress(url: string | null): string | null {
  return useMemo(() => (url === null ? null : (blobAddress(url) ?? url)), [url]);
}

// The address once the browser has decoded its picture, else null.  A photo
// of tens of megapixels put straight into the page is decoded when it is
// first painted, in the middle of a frame (chromium then takes about twice
// as long as for a picture decoded before).  It is decoded first, off the
// page's thread, while the dialog still says it is loading; a picture that
// cannot be decoded (a photo cut short) is shown as it is.
const DECODE_WAIT_MS = 3000;

function useDecoded(address: string | null): string | null {
  const [decoded, setDecoded] = useState<string | null>(null);
  useEffect(() => {
    if (address === null) return;
    let alive = true;
    const show = () => {
      if (alive) setDecoded(address);
    };
    const img = new Image();
    img.src = address;
    // A decode that takes longer than this (or never ends) does not hold
    // the dialog: the picture is then shown and painted as it comes.
    const timer = setTimeout(show, DECODE_WAIT_MS);
    if (typeof img.decode === "function") img.decode().then(show, show);
    else show();
    return () => {
      alive = false;
      clearTimeout(timer);
    };
  }, [address]);
  return address !== null && decoded === address ? address : null;
}

export function PreviewDialog({
  entry,
  loading,
  answer,
  error = null,
  onClose,
  onPrevious = null,
  onNext = null,
}: {
  entry: Pick<ScanEntry, "name" | "path" | "size">;
  loading: boolean;
  answer: string | null;
  error?: string | null; // the back end's reason when the file could not be read
  onClose: () => void;
} & Partial<SteppingProps>) {
  const { t } = useI18n();
  const name = entry.name || t("unnamed");
  const answered = previewBody(loading, answer);
  const imageAddress = useImageAddress(answered.kind === "image" ? answered.url : null);
  const decoded = useDecoded(imageAddress);
  const body: PreviewBody = answered.kind === "image" && decoded === null ? { kind: "loading" } : answered;
  return (
    <FileDialog
      name={entry.name}
      subtitle={
        <span className="kd-name" data-testid="preview-where">
          {shownPath(entry.path)} · {formatBytes(entry.size)}
        </span>
      }
      icon={Eye}
      closeLabel={t("previewClose")}
      width="max-w-4xl"
      testId="preview-dialog"
      onClose={onClose}
      onPrevious={onPrevious}
      onNext={onNext}
    >
      <div className="flex min-h-[240px] items-center justify-center bg-surface-50 p-4" data-testid="preview-body" data-kind={body.kind}>
        {body.kind === "loading" && (
          <p className="flex items-center gap-2 text-sm text-surface-600">
            <LoaderCircle className="h-4 w-4 animate-spin" />
            {t("previewLoading")}
          </p>
        )}
        {body.kind === "none" && !loading && error !== null && (
          <p className="max-w-full break-words rounded-lg bg-rose-500/10 px-3 py-2 text-sm text-rose-600" role="alert" data-testid="preview-failed">
            {fill(t("previewFailed"), { reason: error })}
          </p>
        )}
        {body.kind === "none" && (loading || error === null) && <p className="text-sm text-surface-600">{t("previewNone")}</p>}
        {body.kind === "video" && (
          <video src={body.url} controls autoPlay playsInline className="max-h-[70vh] max-w-full rounded-lg bg-black" />
        )}
        {body.kind === "pdf" && <iframe src={body.url} title={name} className="h-[70vh] w-full rounded-lg border border-surface-200 bg-white" />}
        {body.kind === "text" && (
          <pre className="max-h-[70vh] w-full overflow-auto whitespace-pre-wrap break-words rounded-lg border border-surface-200 bg-surface-0 p-4 font-mono text-[13px] leading-relaxed text-surface-800">
            {body.text}
          </pre>
        )}
        {body.kind === "image" && (
          <img src={decoded ?? body.url} alt={name} className="max-h-[70vh] max-w-full rounded-lg object-contain shadow-sm" />
        )}
      </div>
    </FileDialog>
  );
}
