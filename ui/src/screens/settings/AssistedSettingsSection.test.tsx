// The assisted-analysis section's rules with a scripted back end: which
// provider the key and test buttons name, keys sent as typed, refusals shown
// unchanged with the edits kept, and a reload after a key change.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { ShellError, useTransportForTests, type LlmSettings, type LlmSettingsInfo } from "../../bridge";
import { I18nProvider } from "../../frame/i18n";
import { updateSettings } from "../../frame/settings";
import { AssistedSettingsSection } from "./AssistedSettingsSection";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const SAVED: LlmSettings = {
  active: "deepseek",
  textExtracts: false,
  spendLimitUsd: 5,
  deepseek: { baseUrl: "https://api.deepseek.test", model: "ds-chat", inputPriceUsdPerMtok: 0.27, outputPriceUsdPerMtok: 1.1 },
  glm: { baseUrl: "https://glm.test/api/paas/v4", model: "glm-x", inputPriceUsdPerMtok: 0, outputPriceUsdPerMtok: 0 },
};

function backEnd(refuse: Record<string, string | ShellError> = {}) {
  const state: LlmSettingsInfo = { settings: structuredClone(SAVED), deepseekHasKey: true, glmHasKey: true };
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  useTransportForTests({
    kind: "http",
    onEvent: () => undefined,
    ready: async () => undefined,
    invoke: async (cmd, args) => {
      calls.push({ cmd, args: structuredClone(args) });
      if (refuse[cmd]) throw refuse[cmd];
      switch (cmd) {
        case "llm_settings_get":
          return structuredClone(state);
        case "llm_settings_save":
          state.settings = structuredClone(args.settings as LlmSettings);
          return null;
        case "llm_key_save":
          return null;
        case "llm_key_clear":
          if (args.provider === "glm") state.glmHasKey = false;
          else state.deepseekHasKey = false;
          return null;
        case "llm_test_connection":
          return `${state.settings[args.provider as "glm"].model} · OK`;
      }
      throw `Command ${cmd} not found`;
    },
  });
  return { calls, state };
}

describe("the assisted-analysis settings", () => {
  let host: HTMLDivElement;
  let root: Root;

  const settle = () => act(async () => new Promise((r) => setTimeout(r, 20)));
  const el = <T extends HTMLElement = HTMLElement>(id: string) =>
    host.querySelector<T>(`[data-testid="${id}"]`)!;
  const button = (group: string, name: string) =>
    [...el(group).querySelectorAll("button")].find((b) => b.textContent === name)!;
  const click = async (b: HTMLElement) => {
    await act(async () => b.click());
    await settle();
  };
  // Types into a controlled input the way a user does.
  const type = async (input: HTMLInputElement, text: string) => {
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    await act(async () => {
      set.call(input, text);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
  };
  const status = () => el("llm-status")?.textContent ?? "";

  beforeEach(async () => {
    updateSettings({ language: "en" });
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
  });
  afterEach(async () => {
    await act(async () => root.unmount());
    host.remove();
  });
  const mount = async () => {
    await act(async () =>
      root.render(
        <I18nProvider>
          <AssistedSettingsSection />
        </I18nProvider>,
      ),
    );
    await settle();
  };

  it("names the chosen provider in the key and test commands before it is saved", async () => {
    const { calls } = backEnd();
    await mount();
    await click(button("llm-engine", "GLM (Zhipu)"));
    await click(el("llm-test"));
    expect(calls.at(-1)).toEqual({ cmd: "llm_test_connection", args: { provider: "glm" } });
    expect(status()).toBe("Connection works: glm-x · OK");
    await type(el("llm-key-input"), "  sk-with-blanks ");
    await click(el("llm-key-save"));
    expect(calls.find((c) => c.cmd === "llm_key_save")?.args).toEqual({ provider: "glm", key: "  sk-with-blanks " });
    expect(status()).toBe("Key saved.");
  });

  it("keeps a key of blanks from being saved", async () => {
    backEnd();
    await mount();
    await type(el("llm-key-input"), "   ");
    expect(el<HTMLButtonElement>("llm-key-save").disabled).toBe(true);
  });

  it("saves the working copy with a cleared price as 0", async () => {
    const { state } = backEnd();
    await mount();
    await type(el("llm-price-output"), "");
    await type(el("llm-spend-limit"), "abc");
    await click(el("llm-save"));
    expect(status()).toBe("Settings saved.");
    expect(state.settings.deepseek.outputPriceUsdPerMtok).toBe(0);
    expect(state.settings.spendLimitUsd).toBe(0);
  });

  it("shows a refusal unchanged and keeps the edits", async () => {
    const refusal = "the endpoint must start with https://";
    backEnd({ llm_settings_save: refusal });
    await mount();
    await type(el("llm-endpoint"), "http://example.org");
    await click(el("llm-save"));
    expect(el("llm-status").dataset.tone).toBe("error");
    expect(status()).toBe(refusal);
    expect(el<HTMLInputElement>("llm-endpoint").value).toBe("http://example.org");
  });

  it("keeps every edit on the screen when a key is stored or removed", async () => {
    const { calls, state } = backEnd();
    state.settings.active = null; // nothing saved yet: the engine is chosen on the screen only
    await mount();
    await click(button("llm-engine", "DeepSeek"));
    await type(el("llm-endpoint"), "http://127.0.0.1:9/v1");
    await type(el("llm-model"), "unsaved-model");
    await type(el("llm-price-input"), "0.5");
    await type(el("llm-key-input"), "sk-new");
    await click(el("llm-key-save"));
    expect(status()).toBe("Key saved.");
    await click(el("llm-key-clear"));
    expect(status()).toBe("Key removed.");
    expect(calls.filter((c) => c.cmd === "llm_settings_get")).toHaveLength(3); // the flags were read again
    expect(el("llm-engine").querySelector('[aria-pressed="true"]')?.textContent).toBe("DeepSeek");
    expect(el<HTMLInputElement>("llm-endpoint").value).toBe("http://127.0.0.1:9/v1");
    expect(el<HTMLInputElement>("llm-model").value).toBe("unsaved-model");
    expect(el<HTMLInputElement>("llm-price-input").value).toBe("0.5");
    expect(host.querySelector('[data-testid="llm-key-clear"]')).toBeNull();
    expect(el<HTMLButtonElement>("llm-test").disabled).toBe(true);
    // Saving sends what the screen shows.
    await click(el("llm-save"));
    expect(state.settings.active).toBe("deepseek");
    expect(state.settings.deepseek).toMatchObject({ baseUrl: "http://127.0.0.1:9/v1", model: "unsaved-model", inputPriceUsdPerMtok: 0.5 });
  });

  it("says beside the key, in the page's language, that no keyring is there and what to do", async () => {
    const refusal =
      "key protection failed: the desktop keyring (Secret Service) is not available: Cannot autolaunch D-Bus without X11 $DISPLAY";
    updateSettings({ language: "it" });
    backEnd({ llm_key_save: new ShellError(refusal, "keyring_unavailable") });
    await mount();
    await type(el("llm-key-input"), "sk-new");
    await click(el("llm-key-save"));
    const shown = el("llm-status");
    expect(shown.dataset.reason).toBe("keyring");
    expect(el("llm-provider-box").contains(shown)).toBe(true); // under the key, not by "Salva impostazioni"
    expect(shown.textContent).toContain("riavvialo come utente del desktop, senza sudo");
    expect(shown.textContent).toContain(refusal); // the back end's words stay, for whoever helps
  });

  // The notice follows the code, whatever the words.
  it.each<[string, ShellError, string | undefined]>([
    ["the code with other words", new ShellError("portachiavi non disponibile", "keyring_unavailable"), "keyring"],
    ["the old words without the code", new ShellError("the desktop keyring (Secret Service) is not available"), undefined],
  ])("says no keyring by the refusal's code: %s", async (_what, refusal, reason) => {
    backEnd({ llm_key_save: refusal });
    await mount();
    await type(el("llm-key-input"), "sk-new");
    await click(el("llm-key-save"));
    expect(el("llm-status").dataset.reason).toBe(reason);
    expect(el("llm-status").textContent).toContain(refusal.message);
  });

  it("shows the load failure in place of the section", async () => {
    backEnd({ llm_settings_get: "settings file unreadable: /home/u/.config/kelvadrome/llm.json" });
    await mount();
    expect(status()).toBe("settings file unreadable: /home/u/.config/kelvadrome/llm.json");
    expect(host.querySelector('[data-testid="llm-engine"]')).toBeNull();
  });
});
