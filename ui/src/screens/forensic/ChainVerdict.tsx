// The verdict of the case log's check: intact (a sound chain that holds
// entries) or broken, and beside it an acquisition of the log that started
// and never finished.
import { ShieldCheck, ShieldX, TriangleAlert } from "lucide-react";

import type { LogVerdict } from "../../bridge";
import { useI18n } from "../../frame/i18n";
import { fill } from "../../texts/screenTexts";
import { Notice } from "../../ui/Notice";
import { logIsIntact } from "./forensicModel";

export function ChainVerdict({ verdict }: { verdict: LogVerdict }) {
  const { t } = useI18n();
  return (
    <>
      {logIsIntact(verdict) ? (
        <Notice tone="green" testId="forensic-chain" icon={<ShieldCheck className="h-4 w-4 shrink-0 text-emerald-500" />}>
          <span data-state="intact">{t("forensicChainValid")}</span>
        </Notice>
      ) : (
        <Notice tone="red" testId="forensic-chain" icon={<ShieldX className="h-4 w-4 shrink-0 text-rose-500" />}>
          <span data-state="broken">{t("forensicChainBroken")}</span>
        </Notice>
      )}
      {verdict.unfinished && (
        <Notice tone="amber" testId="forensic-chain-unfinished" icon={<TriangleAlert className="h-4 w-4 shrink-0 text-amber-500" />}>
          <span className="[overflow-wrap:anywhere]">
            {fill(t("forensicChainUnfinished"), { seq: verdict.unfinished.seq, image: verdict.unfinished.image })}
          </span>
        </Notice>
      )}
    </>
  );
}
