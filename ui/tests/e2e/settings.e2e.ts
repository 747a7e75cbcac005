// The settings dialog: every page setting applies at once and is still there
// after a reload; the assisted-analysis settings are saved to the back end,
// a key is stored in a real desktop keyring and removed, and the connection
// test talks to a chat-completions server on loopback.
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { chmodSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { SIZES, waitOnScreen } from "./flows";
import { startHarness, type Harness } from "./harness";
import { haveKeyringTools, startKeyring, type Keyring } from "./keyring";
import { LOOKS, reloadWith, screenshot, storedSettings, watchConsole } from "./looks";
import { startChatServer, type LoopbackServer } from "./loopback";

const pressed = async (h: Harness, group: string) =>
  h.page.getByTestId(group).locator('[aria-pressed="true"]').allInnerTexts();

describe.skipIf(!haveKeyringTools())("the settings dialog", () => {
  let keyring: Keyring;
  let chat: LoopbackServer;
  let h: Harness;
  let problems: string[] = [];

  beforeAll(async () => {
    keyring = await startKeyring();
    chat = await startChatServer("pong");
    h = await startHarness({ env: keyring.env });
    problems = watchConsole(h.page);
  });
  afterAll(async () => {
    await h?.close();
    await chat?.close();
    await keyring?.stop();
  });

  const openSettings = async () => {
    await h.page.getByTestId("open-settings").click();
    await h.page.getByTestId("settings-dialog").waitFor();
    await h.page.getByTestId("llm-engine").waitFor({ timeout: 20_000 });
  };

  it("applies every page setting at once and keeps it across a reload", async () => {
    const { page } = h;
    await reloadWith(page, { theme: "light", language: "en", scanSpeedLimitMbPerSec: 150, defaultDestDir: "" });
    await openSettings();
    expect(await pressed(h, "speed-presets")).toEqual([]); // 150 is no preset

    await page.getByTestId("theme-choice").getByRole("button", { name: "Dark" }).click();
    await expect.poll(() => page.evaluate(() => document.documentElement.dataset.theme)).toBe("dark");

    await page.getByTestId("language-choice").getByRole("button", { name: "Italiano" }).click();
    await page.getByRole("heading", { name: "Impostazioni" }).waitFor();
    const presetNames = await page.getByTestId("speed-presets").getByRole("button").allInnerTexts();
    expect(presetNames.map((t) => t.split("\n")[0])).toEqual(["Delicato", "Bilanciato", "Nessun limite"]);

    await page.getByTestId("speed-presets").getByRole("button", { name: /Nessun limite/ }).click();
    expect(await pressed(h, "speed-presets")).toEqual([expect.stringContaining("Nessun limite")]);

    await h.queueFolderAnswers(["/srv/recovered", null]);
    await page.getByTestId("choose-dest-dir").click();
    await expect.poll(() => page.getByTestId("default-dest-dir").innerText()).toBe("/srv/recovered");
    await page.getByTestId("choose-dest-dir").click(); // cancelled: the folder stays
    await page.waitForTimeout(200);
    expect(await page.getByTestId("default-dest-dir").innerText()).toBe("/srv/recovered");

    await page.getByTestId("warn-same-volume").uncheck();

    expect(await storedSettings(page)).toMatchObject({
      theme: "dark",
      language: "it",
      scanSpeedLimitMbPerSec: 2048,
      defaultDestDir: "/srv/recovered",
      warnSameVolume: false,
      onboarded: true,
    });

    await page.reload();
    await page.getByTestId("app-root").waitFor();
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe("dark");
    await openSettings();
    await page.getByRole("heading", { name: "Impostazioni" }).waitFor();
    expect(await pressed(h, "theme-choice")).toEqual(["Scuro"]);
    expect(await pressed(h, "language-choice")).toEqual(["Italiano"]);
    expect(await pressed(h, "speed-presets")).toEqual([expect.stringContaining("Nessun limite")]);
    expect(await page.getByTestId("default-dest-dir").innerText()).toBe("/srv/recovered");
    expect(await page.getByTestId("warn-same-volume").isChecked()).toBe(false);

    await page.getByTestId("clear-dest-dir").click();
    await expect.poll(() => page.getByTestId("default-dest-dir").innerText()).toBe("—");
    expect(await page.getByTestId("clear-dest-dir").count()).toBe(0);
    expect((await storedSettings(page)).defaultDestDir).toBe("");

    // Closing: the button and a click outside the card.
    await page.getByTestId("settings-close").click();
    await page.getByTestId("settings-dialog").waitFor({ state: "detached" });
    await openSettings();
    await page.mouse.click(8, 8);
    await page.getByTestId("settings-dialog").waitFor({ state: "detached" });
  });

  it("saves the assisted-analysis settings, stores and removes a key, and tests the connection", async () => {
    const { page } = h;
    await reloadWith(page, { theme: "light", language: "en" });
    await openSettings();
    const status = page.getByTestId("llm-status");

    await page.getByTestId("llm-engine").getByRole("button", { name: "DeepSeek" }).click();
    await page.getByTestId("llm-endpoint").fill(chat.url);
    await page.getByTestId("llm-model").fill("deepseek-test");
    await page.getByTestId("llm-price-input").fill("0.27");
    await page.getByTestId("llm-price-output").fill("");
    await page.getByTestId("llm-spend-limit").fill("2.5");
    await page.getByTestId("llm-text-extracts").check();
    expect(await page.getByTestId("llm-test").isDisabled()).toBe(true); // no key yet
    await page.getByTestId("llm-save").click();
    await expect.poll(() => status.innerText()).toBe("Settings saved.");

    const saved = (await h.call("llm_settings_get")).ok as {
      settings: { active: string; textExtracts: boolean; spendLimitUsd: number; deepseek: Record<string, unknown> };
      deepseekHasKey: boolean;
    };
    expect(saved.settings).toMatchObject({ active: "deepseek", textExtracts: true, spendLimitUsd: 2.5 });
    expect(saved.settings.deepseek).toMatchObject({
      baseUrl: chat.url,
      model: "deepseek-test",
      inputPriceUsdPerMtok: 0.27,
      outputPriceUsdPerMtok: 0,
    });
    expect(saved.deepseekHasKey).toBe(false);

    // A refused save shows the back end's sentence and keeps the edits.
    await page.getByTestId("llm-endpoint").fill("http://example.org/v1");
    await page.getByTestId("llm-save").click();
    await expect.poll(() => status.getAttribute("data-tone")).toBe("error");
    expect(await status.innerText()).toContain("https://");
    expect(await page.getByTestId("llm-endpoint").inputValue()).toBe("http://example.org/v1");
    await page.getByTestId("llm-endpoint").fill(chat.url);

    // The key: blanks only keep the button off; stored, it is never shown again.
    await page.getByTestId("llm-key-input").fill("   ");
    expect(await page.getByTestId("llm-key-save").isDisabled()).toBe(true);
    await page.getByTestId("llm-key-input").fill("sk-loopback-secret");
    await page.getByTestId("llm-key-save").click();
    await expect.poll(() => status.innerText()).toBe("Key saved.");
    expect(await page.getByTestId("llm-key-input").inputValue()).toBe("");
    expect(await page.getByTestId("llm-key-input").getAttribute("placeholder")).toBe("••••••••");
    expect(await page.getByTestId("llm-key-state").innerText()).toContain("stored");
    expect(((await h.call("llm_settings_get")).ok as { deepseekHasKey: boolean }).deepseekHasKey).toBe(true);
    expect(await page.content()).not.toContain("sk-loopback-secret");

    await page.getByTestId("llm-test").click();
    await expect.poll(() => status.innerText(), { timeout: 30_000 }).toBe("Connection works: deepseek-test · pong");
    const sent = chat.requests.filter((r) => r.url.endsWith("/chat/completions"));
    expect(sent.length).toBeGreaterThan(0);
    expect(sent[0].headers.authorization).toBe("Bearer sk-loopback-secret");
    await screenshot(page, "settings-assisted-light-en");

    await page.getByTestId("llm-key-clear").click();
    await expect.poll(() => status.innerText()).toBe("Key removed.");
    expect(await page.getByTestId("llm-key-clear").count()).toBe(0);
    expect(await page.getByTestId("llm-test").isDisabled()).toBe(true);
    expect(((await h.call("llm_settings_get")).ok as { deepseekHasKey: boolean }).deepseekHasKey).toBe(false);

    // Back to Off, saved: nothing will be sent anywhere.
    await page.getByTestId("llm-engine").getByRole("button", { name: "Off" }).click();
    await page.getByTestId("llm-save").click();
    await expect.poll(() => status.innerText()).toBe("Settings saved.");
    expect(((await h.call("llm_settings_get")).ok as { settings: { active: unknown } }).settings.active).toBe(null);
    expect(problems).toEqual([]);
  });

  it("keeps every field as typed when the key is saved or removed", async () => {
    const { page } = h;
    await reloadWith(page, { theme: "light", language: "en" });
    await openSettings();
    const status = page.getByTestId("llm-status");
    // Nothing saved yet: the engine is off at the back end.
    expect(((await h.call("llm_settings_get")).ok as { settings: { active: unknown } }).settings.active).toBe(null);
    await page.getByTestId("llm-engine").getByRole("button", { name: "GLM (Zhipu)" }).click();
    await page.getByTestId("llm-endpoint").fill(chat.url);
    await page.getByTestId("llm-model").fill("glm-typed");
    await page.getByTestId("llm-price-input").fill("0.6");
    await page.getByTestId("llm-price-output").fill("2.2");
    await page.getByTestId("llm-key-input").fill("sk-typed-key");
    await page.getByTestId("llm-key-save").click();
    await expect.poll(() => status.innerText()).toBe("Key saved.");
    await waitOnScreen(status, "the key's outcome");

    const typed = async () => ({
      engine: await pressed(h, "llm-engine"),
      endpoint: await page.getByTestId("llm-endpoint").inputValue(),
      model: await page.getByTestId("llm-model").inputValue(),
      prices: [await page.getByTestId("llm-price-input").inputValue(), await page.getByTestId("llm-price-output").inputValue()],
    });
    const expected = { engine: ["GLM (Zhipu)"], endpoint: chat.url, model: "glm-typed", prices: ["0.6", "2.2"] };
    expect(await typed()).toEqual(expected);
    expect(await page.getByTestId("llm-key-state").innerText()).toContain("stored");

    await page.getByTestId("llm-key-clear").click();
    await expect.poll(() => status.innerText()).toBe("Key removed.");
    expect(await typed()).toEqual(expected);

    // What the screen shows is what "Save settings" stores.
    await page.getByTestId("llm-save").click();
    await expect.poll(() => status.innerText()).toBe("Settings saved.");
    const saved = (await h.call("llm_settings_get")).ok as { settings: { active: string; glm: Record<string, unknown> } };
    expect(saved.settings.active).toBe("glm");
    expect(saved.settings.glm).toMatchObject({ baseUrl: chat.url, model: "glm-typed", inputPriceUsdPerMtok: 0.6, outputPriceUsdPerMtok: 2.2 });

    await page.getByTestId("llm-engine").getByRole("button", { name: "Off" }).click();
    await page.getByTestId("llm-save").click();
    await expect.poll(() => status.innerText()).toBe("Settings saved.");
    expect(problems).toEqual([]);
  });

  it("looks finished in every theme and language", async () => {
    const { page } = h;
    for (const { theme, lang } of LOOKS) {
      await reloadWith(page, { theme, language: lang, defaultDestDir: "/srv/recovered", warnSameVolume: true });
      await openSettings();
      await page.getByTestId("llm-engine").getByRole("button", { name: "GLM (Zhipu)" }).click();
      const body = page.getByTestId("settings-dialog").locator(".overflow-y-auto").first();
      await body.evaluate((el) => (el.scrollTop = 0));
      await screenshot(page, `settings-${theme}-${lang}`);
      await body.evaluate((el) => (el.scrollTop = el.scrollHeight));
      await screenshot(page, `settings-${theme}-${lang}-assisted`);
    }
    await page.setViewportSize({ width: 960, height: 640 });
    await screenshot(page, "settings-dark-it-960");
    await page.setViewportSize({ width: 1280, height: 800 });
  });
});

// Started as root with sudo, or with no desktop session: there is no session
// bus, so no keyring to protect a key.
describe("the settings dialog without a desktop keyring", () => {
  let h: Harness;
  let home: string;
  let problems: string[] = [];

  beforeAll(async () => {
    home = mkdtempSync(join(tmpdir(), "kd-nokeyring-"));
    const run = join(home, "run"); // holds no bus socket
    mkdirSync(run);
    chmodSync(run, 0o700);
    const env = {
      HOME: home,
      XDG_CONFIG_HOME: join(home, ".config"),
      XDG_RUNTIME_DIR: run,
      DBUS_SESSION_BUS_ADDRESS: undefined,
      DISPLAY: undefined,
      WAYLAND_DISPLAY: undefined,
    } as unknown as Record<string, string>; // an undefined value leaves the variable out
    h = await startHarness({ env });
    problems = watchConsole(h.page);
  });
  afterAll(async () => {
    await h?.close();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  const saveKey = async () => {
    const { page } = h;
    await page.getByTestId("open-settings").click();
    await page.getByTestId("llm-engine").waitFor({ timeout: 20_000 });
    await page.getByTestId("llm-engine").getByRole("button", { name: "DeepSeek" }).click();
    await page.getByTestId("llm-endpoint").fill("http://127.0.0.1:9/v1");
    await page.getByTestId("llm-model").fill("deepseek-typed");
    await page.getByTestId("llm-key-input").fill("sk-no-keyring");
    await page.getByTestId("llm-key-save").click();
    const status = page.locator('[data-testid="llm-status"][data-reason="keyring"]');
    await status.waitFor({ timeout: 20_000 });
    return status;
  };

  it("says where the user looks, in the page's language, that the key needs the desktop user's session", async () => {
    const { page } = h;
    await reloadWith(page, { theme: "light", language: "it" });
    const status = await saveKey();
    await waitOnScreen(status, "the key's outcome");
    const text = await status.innerText();
    expect(text).toContain("portachiavi del desktop");
    expect(text).toContain("riavvialo come utente del desktop, senza sudo");
    expect(text).toContain("the desktop keyring (Secret Service) is not available"); // the back end's words, small
    // Nothing typed was lost, and no key is stored.
    expect(await pressed(h, "llm-engine")).toEqual(["DeepSeek"]);
    expect(await page.getByTestId("llm-endpoint").inputValue()).toBe("http://127.0.0.1:9/v1");
    expect(await page.getByTestId("llm-model").inputValue()).toBe("deepseek-typed");
    expect(((await h.call("llm_settings_get")).ok as { deepseekHasKey: boolean }).deepseekHasKey).toBe(false);

    await reloadWith(page, { theme: "light", language: "en" });
    expect(await (await saveKey()).innerText()).toContain("start it again as your desktop user, without sudo");
    expect(problems).toEqual([]);
  });

  it("looks finished in every theme, language and size", async () => {
    const { page } = h;
    for (const size of SIZES) {
      await page.setViewportSize(size);
      for (const { theme, lang } of LOOKS) {
        await reloadWith(page, { theme, language: lang });
        const status = await saveKey();
        await waitOnScreen(status, `the keyring notice (${theme} ${lang} ${size.width})`);
        await screenshot(page, `settings-nokeyring-${theme}-${lang}-${size.width}x${size.height}`);
      }
    }
    await page.setViewportSize(SIZES[0]);
  });
});
