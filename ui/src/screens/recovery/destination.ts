// Choosing where recovered data goes and whether the user must first
// confirm a folder on the scanned volume.
import { invoke, openFolderDialog, rejectionCode } from "../../bridge";

export async function pickFolder(title: string, defaultDir: string): Promise<string | null> {
  try {
    return await openFolderDialog(defaultDir ? { title, defaultPath: defaultDir } : { title });
  } catch {
    return null; // a picker that cannot open counts as cancelled
  }
}

// With the warning on, asks the back end; a failed check counts as another
// volume (the back end still refuses an unconfirmed save onto the source).
export async function onScannedVolume(volumePath: string, destDir: string, warn: boolean): Promise<boolean> {
  if (!warn) return false;
  try {
    return (await invoke("is_same_volume", { volumePath, destDir })) === true;
  } catch {
    return false;
  }
}

// Whether a rejection is the back end's demand for that confirmation.
export function isSameVolumeRefusal(err: unknown): boolean {
  return rejectionCode(err) === "same_volume_confirmation_required";
}
