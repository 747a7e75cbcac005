// Splits a byte stream of JSON lines into parsed values.  Blank lines (the
// bridge's keep-alive) are skipped; a broken line is skipped too.
export class JsonLines {
  private partial = "";
  private decoder = new TextDecoder();

  push(chunk: Uint8Array, onLine: (value: unknown) => void): void {
    this.partial += this.decoder.decode(chunk, { stream: true });
    let nl: number;
    while ((nl = this.partial.indexOf("\n")) >= 0) {
      const line = this.partial.slice(0, nl).trim();
      this.partial = this.partial.slice(nl + 1);
      if (!line) continue;
      let value: unknown;
      try {
        value = JSON.parse(line);
      } catch {
        continue;
      }
      onLine(value);
    }
  }
}

// The test bridge's token, given to the page as "#token=..." in its address.
// It is kept for the tab's session (a reload keeps working) and removed from
// the visible address.
export function takeBridgeToken(loc: Location, store: Storage, history: History): string | null {
  const m = /(?:^#|&)token=([0-9a-fA-F]+)/.exec(loc.hash);
  if (m) {
    try {
      store.setItem("kelvadrome.bridge.token", m[1]);
    } catch {
      // storage refused: the token still serves this page load
    }
    history.replaceState(null, "", loc.pathname + loc.search);
    return m[1];
  }
  try {
    return store.getItem("kelvadrome.bridge.token");
  } catch {
    return null;
  }
}
