// Paths of a case folder's files, built from the paths the back end answers.
//
// The separator is the one of the system the path comes from: a path that
// starts with "/" is a POSIX path, where only "/" separates names (a
// backslash is an ordinary character of a file name there); any other path
// (a drive letter or a share) is a Windows path, where both separators work
// and new names are joined with a backslash.

export const AUDIT_LOG_NAME = "audit.log";
export const MANIFEST_SUFFIX = ".manifest.json";

function isPosix(path: string): boolean {
  return path.startsWith("/");
}

function separatorOf(path: string): string {
  return isPosix(path) ? "/" : "\\";
}

function isSeparator(path: string, ch: string): boolean {
  return ch === "/" || (!isPosix(path) && ch === "\\");
}

// The folder without separators at its end; a root keeps its one separator.
export function trimTrailingSeparators(folder: string): string {
  let end = folder.length;
  while (end > 1 && isSeparator(folder, folder[end - 1])) end--;
  return folder.slice(0, end);
}

// A name inside a folder, with one separator between them.
export function joinPath(folder: string, name: string): string {
  if (folder === "") return name;
  const base = trimTrailingSeparators(folder);
  if (base.length > 0 && isSeparator(base, base[base.length - 1])) return base + name;
  return base + separatorOf(base) + name;
}

// The folder of a file: everything before its last separator ("" when none;
// the root for a file directly in it).
export function folderOf(path: string): string {
  for (let i = path.length - 1; i >= 0; i--) {
    if (isSeparator(path, path[i])) return i === 0 ? path.slice(0, 1) : path.slice(0, i);
  }
  return "";
}

// The audit log beside an acquired image (the case folder's log).
export function auditLogForImage(imagePath: string): string {
  return joinPath(folderOf(imagePath), AUDIT_LOG_NAME);
}

// The audit log of a chosen case folder.
export function auditLogForCase(caseDir: string): string {
  return joinPath(caseDir, AUDIT_LOG_NAME);
}

// The manifest written beside an image.
export function manifestForImage(imagePath: string): string {
  return imagePath + MANIFEST_SUFFIX;
}
