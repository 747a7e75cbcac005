// A run stopped on request: where its partial image is kept, and the check
// of the case log that records the stop.
import { TriangleAlert } from "lucide-react";

import type { LogVerdict } from "../../bridge";
import { useI18n } from "../../frame/i18n";
import { fill } from "../../texts/screenTexts";
import { Notice } from "../../ui/Notice";
import { ChainVerdict } from "./ChainVerdict";

export function AcquisitionStopped({ caseDir, verdict }: { caseDir: string; verdict: LogVerdict | null }) {
  const { t } = useI18n();
  return (
    <div className="flex flex-col gap-3" data-testid="forensic-stopped">
      <Notice tone="amber" icon={<TriangleAlert className="h-4 w-4 shrink-0 text-amber-500" />}>
        {fill(t("forensicStopped"), { folder: caseDir })}
      </Notice>
      {verdict && <ChainVerdict verdict={verdict} />}
    </div>
  );
}
