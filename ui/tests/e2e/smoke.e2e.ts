import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { COMMAND_NAMES } from "../../src/bridge/commands";
import { shootAll } from "./flows";
import { startHarness, type Harness } from "./harness";

describe("the page through the test bridge", () => {
  let h: Harness;
  beforeAll(async () => {
    h = await startHarness();
  });
  afterAll(async () => {
    await h?.close();
  });

  it("shows the first-run notice, then the frame with its version in About", async () => {
    const { page } = h;
    await expect.poll(() => page.title()).toBe("Kelvadrome");
    await page.getByTestId("onboarding").waitFor();
    await shootAll(h, "onboarding");
    await page.getByTestId("onboarding-ack").click();
    await page.getByTestId("app-root").waitFor();
    await page.getByTestId("open-about").click();
    await expect.poll(() => page.getByRole("dialog").textContent()).toContain("0.1.0");
    await page.keyboard.press("Escape");
  });

  it("gets the shell's refusal texts as plain strings", async () => {
    const texts = await h.page.evaluate(async () => {
      const call = async (cmd: string, args: object) => {
        const token = sessionStorage.getItem("kelvadrome.bridge.token") ?? "";
        const res = await fetch("/invoke", {
          method: "POST",
          headers: { "X-Kelvadrome-Token": token, "Content-Type": "application/json" },
          body: JSON.stringify({ cmd, args }),
        });
        return (await res.json()) as { err?: string };
      };
      return [(await call("nope", {})).err, (await call("set_scan_speed_limit", {})).err];
    });
    expect(texts).toEqual(["Command nope not found", "command set_scan_speed_limit missing required key mbPerSec"]);
  });

  it("names exactly the commands the shell registers", async () => {
    // The shell's table as the running program has it: the dispatcher's
    // commands and the facilities of its own.
    const res = await fetch(`${h.baseUrl}/test/commands`, { headers: { "X-Kelvadrome-Token": h.token } });
    const shell = ((await res.json()) as { ok: string[] }).ok;
    expect(shell.length).toBeGreaterThan(20);
    expect([...COMMAND_NAMES].sort()).toEqual([...shell].sort());
  });

  it("refuses a call without the token", async () => {
    const status = await h.page.evaluate(async () => {
      const res = await fetch("/invoke", { method: "POST", body: JSON.stringify({ cmd: "list_disks", args: {} }) });
      return res.status;
    });
    expect(status).toBe(401);
  });

  it("answers the folder picker from the test queue", async () => {
    await h.queueFolderAnswers(["/tmp/recovered", null]);
    expect(await h.call("plugin:dialog|open", { options: { directory: true } })).toEqual({ ok: "/tmp/recovered" });
    expect(await h.call("plugin:dialog|open", { options: { directory: true } })).toEqual({ ok: null });
  });
});
