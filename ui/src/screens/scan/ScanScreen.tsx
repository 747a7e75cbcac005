// The scan screen: live counters, phases, speed, time left, the disk map
// and the treemap of the largest finds.
import type { ScanScreenProps } from "../../frame/screenProps";
import { useI18n } from "../../frame/i18n";

export function ScanScreen(_props: ScanScreenProps) {
  const { t } = useI18n();
  return <div data-testid="scan-screen">{t("stepScan")}</div>;
}
