// How the page reaches the shell.  Two transports exist: the window's
// message channel (WebKitGTK) and the test bridge's loopback HTTP.  Screens
// never see either: they use the functions of ./index.ts.

export type EventCallback = (name: string, payload: unknown) => void;

export interface Transport {
  readonly kind: "webkit" | "http";
  // One call, one answer; a refusal rejects with a ShellError (its text
  // and its code).
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  // Every event the shell delivers, in delivery order.
  onEvent(cb: EventCallback): void;
  // Resolves once events sent from now on will be received.
  ready(): Promise<void>;
}

// The codes the shell gives a refusal ({"err": text, "code": name}).  The
// page decides on these, never on the text, which is for people.
export type ErrorCode =
  | "failed"
  | "cancelled"
  | "invalid_argument"
  | "not_found"
  | "unreadable"
  | "io_failed"
  | "out_of_space"
  | "refused"
  | "unsupported"
  | "keyring_unavailable"
  | "source_length_unknown"
  | "destination_on_source_medium"
  | "same_volume_confirmation_required"
  | "case_number_required"
  | "examiner_required"
  | "legal_authority_required";

// A refused call: the shell's text as the message, its code beside it.
export class ShellError extends Error {
  readonly code: ErrorCode;
  constructor(text: string, code: ErrorCode = "failed") {
    super(text);
    this.name = "ShellError";
    this.code = code;
  }
  toString(): string {
    return this.message;
  }
}

// A refusal from its wire form, {"err": text, "code": name}; null for a
// body of another shape.
export function shellErrorFrom(body: unknown): ShellError | null {
  const b = body as { err?: unknown; code?: unknown } | null;
  if (!b || typeof b !== "object" || typeof b.err !== "string") return null;
  return new ShellError(b.err, typeof b.code === "string" ? (b.code as ErrorCode) : "failed");
}

// Turns any rejection into its plain text (the window's channel rejects
// with Error objects; the shell's text is their message).
export function rejectionText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

// The code of a rejection; "failed" for one that carries none (a code a
// newer shell sent that this page does not list is passed on as it is).
export function rejectionCode(err: unknown): ErrorCode {
  const code = (err as { code?: unknown } | null)?.code;
  return err instanceof Error && typeof code === "string" ? (code as ErrorCode) : "failed";
}
