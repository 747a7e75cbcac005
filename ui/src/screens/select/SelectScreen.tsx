// The source selection: the disks and their volumes, the scan choice.
import type { SelectScreenProps } from "../../frame/screenProps";
import { useI18n } from "../../frame/i18n";

export function SelectScreen(_props: SelectScreenProps) {
  const { t } = useI18n();
  return <div data-testid="select-screen">{t("selectSourceTitle")}</div>;
}
