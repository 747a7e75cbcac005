// Which component fills each place of the frame.  A screen's owner replaces
// its placeholder here with the real screen (same props, ./screenProps.ts).
import {
  PlaceholderAbout,
  PlaceholderLostVolumes,
  PlaceholderSettings,
  usePlaceholderUpdateCheck,
} from "./placeholders";
import type { UpdateDialogProps } from "./screenProps";

export const LostVolumesTool = PlaceholderLostVolumes;
export const SettingsDialog = PlaceholderSettings;
export const AboutDialog = PlaceholderAbout;
export const useUpdateCheck = usePlaceholderUpdateCheck;
export const UpdateDialog: (props: UpdateDialogProps) => React.ReactNode = () => null;

export { SourceSelectScreen as SelectScreen } from "../screens/select/SourceSelectScreen";
export { ScanScreen } from "../screens/scan/ScanScreen";
export { ReviewScreen } from "../screens/review/ReviewScreen";
export { ForensicTool } from "../screens/forensic/ForensicTool";
export { AssistedAnalysisDialog } from "../screens/analysis/AssistedAnalysisDialog";
