// What hashing the image again found: the image as its manifest and its log
// entry have it, which of the two it no longer matches, or a log that holds
// no finished acquisition of it; and the log entry that records the check.
import { ShieldCheck, ShieldX, TriangleAlert } from "lucide-react";

import type { RehashOutcome } from "../../bridge";
import { useI18n } from "../../frame/i18n";
import { fill } from "../../texts/screenTexts";
import { Notice } from "../../ui/Notice";
import { rehashFinding } from "./forensicModel";

const ICONS = {
  green: <ShieldCheck className="h-4 w-4 shrink-0 text-emerald-500" />,
  red: <ShieldX className="h-4 w-4 shrink-0 text-rose-500" />,
  amber: <TriangleAlert className="h-4 w-4 shrink-0 text-amber-500" />,
} as const;

export function RehashFinding({ outcome }: { outcome: RehashOutcome }) {
  const { t } = useI18n();
  const f = rehashFinding(outcome);
  const text = fill(t(f.key), { hash: outcome.sha256, what: f.what ? t(f.what) : "" });
  return (
    <Notice tone={f.tone} testId="forensic-rehash-result" icon={ICONS[f.tone]}>
      <span className="block [overflow-wrap:anywhere]" data-state={f.tone}>
        {text} {fill(t("forensicRehashRecorded"), { entry: outcome.entry })}
      </span>
    </Notice>
  );
}
