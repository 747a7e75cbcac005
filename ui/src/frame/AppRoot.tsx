// The root of the page: the wizard state, the views of the main area, the
// dialogs over them, and the work done at start (update check, theme,
// whether an analysis engine is active, the scan speed limit).
//
// Where each screen mounts:
//   step "select", no tool  -> SelectScreen          (screens/select)
//   a scan was started      -> ScanScreen            (screens/scan; kept alive, hidden unless step "scan")
//   step "review", no tool  -> ReviewScreen          (slots.tsx)
//   tool "lost"             -> LostVolumesTool       (slots.tsx)
//   tool "forensic"         -> ForensicTool          (slots.tsx)
//   dialogs                 -> UpdateDialog, AboutDialog, SettingsDialog, AssistedAnalysisDialog
import { useCallback, useDeferredValue, useEffect, useMemo, useState } from "react";

import { invoke, type DiskInfo, type LostVolumeCandidate, type ScanEntry } from "../bridge";
import { OnboardingScreen } from "./OnboardingScreen";
import { ScanActivityContext } from "./scanActivity";
import { EMPTY_FILTERS, type ReviewFilters, type ReviewSort, type ScanFacts } from "./screenProps";
import { useSettings } from "./settings";
import { Sidebar } from "./Sidebar";
import {
  AboutDialog,
  AssistedAnalysisDialog,
  ForensicTool,
  LostVolumesTool,
  ReviewScreen,
  ScanScreen,
  SelectScreen,
  SettingsDialog,
  UpdateDialog,
  useUpdateCheck,
} from "./slots";
import { applyTheme } from "./theme";
import { useAnalysisSettings } from "./useAnalysisSettings";
import { scanVolumePath, type EntryKey } from "./entries";
import {
  INITIAL_WIZARD,
  navigate,
  openTool,
  scanEnded,
  scanFinished,
  startLostScan,
  startScan,
  type Step,
  type Tool,
  type WizardState,
} from "./wizard";

// The longest list filtered in the key press's own render.
const FILTER_WITH_KEY_UP_TO = 300_000;

export function AppRoot() {
  const { settings, updateSettings } = useSettings();
  const update = useUpdateCheck(); // 1. the update check starts

  const [wizard, setWizard] = useState<WizardState>(INITIAL_WIZARD);
  const [filters, setFilters] = useState<ReviewFilters>(EMPTY_FILTERS);
  // The list's order stays as chosen while the entries and filters change,
  // across scans too.
  const [sort, setSort] = useState<ReviewSort | null>(null);
  // The list follows the search text at once.  Up to a few hundred
  // thousand entries a filter pass and the rows in view take a few
  // milliseconds: the list is rendered with the key press itself and
  // painted in the same frame as the typed character.  A longer list is
  // filtered in a deferred render, which the next key press may cut short,
  // so the field stays responsive.
  const withKey = wizard.entries.length <= FILTER_WITH_KEY_UP_TO;
  const deferredQuery = useDeferredValue(withKey ? "" : filters.query);
  const debouncedQuery = withKey ? filters.query : deferredQuery;
  const [aboutOpen, setAboutOpen] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [analysisEntries, setAnalysisEntries] = useState<ScanEntry[] | null>(null);
  const [updateDismissed, setUpdateDismissed] = useState(false);

  // 2. the theme
  useEffect(() => applyTheme(settings.theme), [settings.theme]);

  // 3. whether an analysis engine is active, again on each step change and
  // when the settings dialog opens or closes
  const analysis = useAnalysisSettings([wizard.step, settingsOpen]);
  const analysisAvailable =
    analysis.error !== null ? false : analysis.info === null ? null : analysis.info.settings?.active != null;

  // 4. the scan speed limit
  useEffect(() => {
    invoke("set_scan_speed_limit", { mbPerSec: settings.scanSpeedLimitMbPerSec }).catch(() => undefined);
  }, [settings.scanSpeedLimitMbPerSec]);

  const onStep = useCallback((step: Step) => setWizard((w) => navigate(w, step)), []);
  const onTool = useCallback((tool: Exclude<Tool, null>) => setWizard((w) => openTool(w, tool)), []);
  const onStartScan = useCallback((disk: DiskInfo, deep: boolean) => {
    setFilters(EMPTY_FILTERS);
    setWizard((w) => startScan(w, disk, deep));
  }, []);
  const onLostScan = useCallback((c: LostVolumeCandidate, devicePath: string, deep = false) => {
    setFilters(EMPTY_FILTERS);
    setWizard((w) => startLostScan(w, c, devicePath, deep));
  }, []);
  const scanKey = wizard.scanKey;
  const onScanFinished = useCallback(
    (entries: ScanEntry[], unreadableBytes: number, stopped: boolean, facts: ScanFacts) =>
      setWizard((w) => scanFinished(w, scanKey, entries, unreadableBytes, stopped, facts)),
    [scanKey],
  );
  const onScanTerminal = useCallback(() => setWizard((w) => scanEnded(w, scanKey)), [scanKey]);
  const onSelectionChange = useCallback(
    (selection: ReadonlySet<EntryKey>) => setWizard((w) => ({ ...w, selection })),
    [],
  );
  const onFiltersChange = useCallback((patch: Partial<ReviewFilters>) => setFilters((f) => ({ ...f, ...patch })), []);
  const onRunDeepScan = useCallback(() => setWizard((w) => navigate(w, "select")), []);

  const activity = useMemo(() => ({ scanning: wizard.scanning }), [wizard.scanning]);

  if (!settings.onboarded) {
    return (
      <OnboardingScreen
        onAcknowledged={(lang) => {
          updateSettings({ language: lang, onboarded: true });
          updateSettings({ onboarded: true });
        }}
      />
    );
  }

  const { step, tool, disk } = wizard;
  const showScan = disk !== null && wizard.scanKey > 0;
  return (
    <ScanActivityContext.Provider value={activity}>
      <div className="flex h-screen min-h-[640px] min-w-[960px] overflow-hidden" data-testid="app-root">
        <Sidebar
          wizard={wizard}
          onStep={onStep}
          onTool={onTool}
          onAbout={() => setAboutOpen(true)}
          onSettings={() => setSettingsOpen(true)}
        />
        <main className="min-w-0 flex-1 overflow-y-auto" data-testid="main-area" data-step={step} data-tool={tool ?? ""}>
          <div className="px-8 py-7">
            {step === "select" && tool === null && <SelectScreen onContinue={onStartScan} />}
            {showScan && (
              <div hidden={!(step === "scan" && tool === null)} data-testid="scan-slot">
                <ScanScreen
                  key={wizard.scanKey}
                  disk={disk}
                  lostVolume={wizard.lostVolume}
                  deepScan={wizard.deepScan}
                  onFinished={onScanFinished}
                  onTerminal={onScanTerminal}
                />
              </div>
            )}
            {step === "review" && tool === null && (
              <ReviewScreen
                entries={wizard.entries}
                stopped={wizard.stopped}
                selection={wizard.selection}
                onSelectionChange={onSelectionChange}
                filters={filters}
                debouncedQuery={debouncedQuery}
                onFiltersChange={onFiltersChange}
                sort={sort}
                onSortChange={setSort}
                volumePath={scanVolumePath(disk)}
                clusterSize={disk?.volumes[0]?.cluster_size ?? null}
                lostVolume={wizard.lostVolume}
                unreadableBytes={wizard.unreadableBytes}
                bootSectorBackup={wizard.bootSectorBackup}
                analysisAvailable={analysisAvailable}
                onOpenAnalysis={(filtered) => setAnalysisEntries(filtered)}
                onRunDeepScan={onRunDeepScan}
              />
            )}
            {tool === "lost" && <LostVolumesTool onScan={onLostScan} />}
            {tool === "forensic" && <ForensicTool />}
          </div>
        </main>
      </div>
      {update && !updateDismissed && <UpdateDialog info={update} onDismiss={() => setUpdateDismissed(true)} />}
      {aboutOpen && <AboutDialog onClose={() => setAboutOpen(false)} />}
      {settingsOpen && <SettingsDialog onClose={() => setSettingsOpen(false)} />}
      {analysisEntries && (
        <AssistedAnalysisDialog
          entries={analysisEntries}
          selection={wizard.selection}
          volumePath={scanVolumePath(disk)}
          lostVolume={wizard.lostVolume}
          onClose={() => setAnalysisEntries(null)}
        />
      )}
    </ScanActivityContext.Provider>
  );
}
