// Text previews: the names whose preview the back end answers as text
// (when their bytes are UTF-8 without NUL), and the text of such an answer.

export const TEXT_PREVIEW_EXTENSIONS = ["txt", "md", "csv", "json", "log"] as const;

// The text of a text/plain data URL as the preview command answers it:
// its Base64 part decoded as UTF-8 (bytes that are not UTF-8 show as
// replacement characters rather than failing).  With `maxBytes` only the
// start is decoded, and a character cut at that edge is dropped.
export function decodeTextDataUrl(url: string, maxBytes = Infinity): string {
  const comma = url.indexOf(",");
  let b64 = comma < 0 ? "" : url.slice(comma + 1);
  const cut = Number.isFinite(maxBytes) && b64.length > Math.ceil(maxBytes / 3) * 4;
  if (cut) b64 = b64.slice(0, Math.ceil(maxBytes / 3) * 4);
  let bin: string;
  try {
    bin = atob(b64);
  } catch {
    return "";
  }
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  const text = new TextDecoder("utf-8").decode(bytes);
  return cut ? text.replace(/\uFFFD{1,3}$/, "") : text;
}
