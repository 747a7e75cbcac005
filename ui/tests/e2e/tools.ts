// Outside tools the flows' fixtures run: which one is missing, and one way
// to run them with a time-out.
import { execFileSync, spawnSync } from "node:child_process";

// The first of `tools` that is not on the PATH, or null when all are.
export function missingTool(tools: readonly string[]): string | null {
  for (const t of tools) {
    if (spawnSync("sh", ["-c", 'command -v "$1"', "sh", t], { timeout: 5_000 }).status !== 0) return t;
  }
  return null;
}

// Runs a tool to its end (one minute at most); throws with its output on failure.
export const runTool = (cmd: string, args: string[], env: NodeJS.ProcessEnv = process.env) =>
  execFileSync(cmd, args, { timeout: 60_000, stdio: ["pipe", "pipe", "pipe"], env });
