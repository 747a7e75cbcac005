// Which component fills each place of the frame; each takes the props in
// ./screenProps.ts.
export { SourceSelectScreen as SelectScreen } from "../screens/select/SourceSelectScreen";
export { ScanScreen } from "../screens/scan/ScanScreen";
export { ReviewScreen } from "../screens/review/ReviewScreen";
export { ForensicTool } from "../screens/forensic/ForensicTool";
export { AssistedAnalysisDialog } from "../screens/analysis/AssistedAnalysisDialog";
export { LostVolumesTool } from "../screens/lost/LostVolumesTool";
export { SettingsDialog } from "../screens/settings/SettingsDialog";
export { AboutDialog } from "../screens/update/AboutDialog";
export { UpdateDialog } from "../screens/update/UpdateDialog";
export { useUpdateCheck } from "../screens/update/useUpdateCheck";
