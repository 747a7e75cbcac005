// Whether a scan is running, for every view that could start another one.
import { createContext, useContext } from "react";

export interface ScanActivity {
  scanning: boolean;
}

export const ScanActivityContext = createContext<ScanActivity>({ scanning: false });

export function useScanActivity(): ScanActivity {
  return useContext(ScanActivityContext);
}
