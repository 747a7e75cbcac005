// The frame every screen will stand in.  For now it shows the product and
// its version and checks the way to the shell: one command round trip and
// one event round trip.
import { motion } from "framer-motion";
import { CheckCircle2, Loader2, XCircle } from "lucide-react";
import { useEffect, useState } from "react";

import { emit, invoke, listen, rejectionText } from "../bridge";
import { PRODUCT_NAME, VERSION } from "../version";
import { LogoMark } from "./LogoMark";

type Check = { state: "pending" } | { state: "ok" } | { state: "failed"; text: string };

export function Frame() {
  const [command, setCommand] = useState<Check>({ state: "pending" });
  const [event, setEvent] = useState<Check>({ state: "pending" });

  useEffect(() => {
    document.documentElement.dataset.theme = "light";
    let alive = true;
    invoke("set_scan_speed_limit", { mbPerSec: 80 })
      .then(() => alive && setCommand({ state: "ok" }))
      .catch((err) => alive && setCommand({ state: "failed", text: rejectionText(err) }));

    const token = Math.random().toString(36).slice(2);
    let unlisten: (() => Promise<void>) | null = null;
    listen<{ token: string }>("frame-ping", (e) => {
      if (alive && e.payload?.token === token) setEvent({ state: "ok" });
    })
      .then((u) => {
        unlisten = u;
        return emit("frame-ping", { token });
      })
      .catch((err) => alive && setEvent({ state: "failed", text: rejectionText(err) }));
    return () => {
      alive = false;
      void unlisten?.();
    };
  }, []);

  return (
    <div className="flex min-h-screen items-center justify-center p-8">
      <motion.main
        initial={{ opacity: 0, y: 12 }}
        animate={{ opacity: 1, y: 0 }}
        transition={{ duration: 0.35, ease: "easeOut" }}
        className="w-full max-w-md rounded-2xl border border-surface-200 bg-surface-0 p-8 shadow-sm"
      >
        <div className="flex items-center gap-3">
          <LogoMark size={40} />
          <div>
            <h1 className="text-2xl font-semibold" data-testid="product-name">
              {PRODUCT_NAME}
            </h1>
            <p className="text-sm text-surface-600" data-testid="version">
              Version {VERSION}
            </p>
          </div>
        </div>
        <ul className="mt-6 space-y-2 text-sm">
          <CheckRow label="Command round trip" check={command} testId="command-check" />
          <CheckRow label="Event round trip" check={event} testId="event-check" />
        </ul>
      </motion.main>
    </div>
  );
}

function CheckRow({ label, check, testId }: { label: string; check: Check; testId: string }) {
  return (
    <li className="flex items-center gap-2" data-testid={testId} data-state={check.state}>
      {check.state === "pending" && <Loader2 className="h-4 w-4 animate-spin text-surface-400" />}
      {check.state === "ok" && <CheckCircle2 className="h-4 w-4 text-emerald-600" />}
      {check.state === "failed" && <XCircle className="h-4 w-4 text-rose-600" />}
      <span>{label}</span>
      {check.state === "failed" && <span className="text-rose-700">{check.text}</span>}
    </li>
  );
}
