// How the page reaches the shell.  Two transports exist: the window's
// message channel (WebKitGTK) and the test bridge's loopback HTTP.  Screens
// never see either: they use the functions of ./index.ts.

export type EventCallback = (name: string, payload: unknown) => void;

export interface Transport {
  readonly kind: "webkit" | "http";
  // One call, one answer; a rejection carries the text as a string.
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  // Every event the shell delivers, in delivery order.
  onEvent(cb: EventCallback): void;
  // Resolves once events sent from now on will be received.
  ready(): Promise<void>;
}

// Turns any rejection into its plain text (the window's channel rejects
// with Error objects; the shell's text is their message).
export function rejectionText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}
