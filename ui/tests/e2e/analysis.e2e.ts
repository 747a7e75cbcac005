// The assisted-analysis dialog through the test bridge: a real scan of a loop
// device, a case folder made by a real acquisition, a real keyring holding
// the key, and a chat-completions server on loopback.
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { evidenceDiskUnavailable, makeEvidenceDisk, type EvidenceDisk } from "./evidenceDisk";
import { startHarness, type Harness } from "./harness";
import { commandBuilt, shootAll, unexpectedErrors, waitOnScreen } from "./flows";
import { haveKeyringTools, startKeyring, type Keyring } from "./keyring";
import { reloadWith } from "./looks";
import { startLoopbackServer, type LoopbackServer } from "./loopback";

const skip = evidenceDiskUnavailable() ?? (haveKeyringTools() ? null : "needs dbus-daemon, gnome-keyring-daemon and dbus-send");
if (skip) console.warn(`[analysis flows] skipped: ${skip}`);

const KEY = "sk-e2e-7f3a9c1d5b";
// The text of the deleted text files of the evidence volume (LEDGER.CSV,
// PLAN.TXT, CONTACTS.TXT; MINUTES.DOC is no text file).
const TEXTS_ON_VOLUME = ["date,amount", "Ship the crates on the 14th.", "Call the courier before noon."];
const MODEL = "glm-4.7";
const REPLY = JSON.stringify({
  hypotheses: [
    { claim: "The first two deleted files were removed together, after the shipment was planned.", confidence: "medium", evidence_refs: ["item-1", "item-2"] },
    { claim: "The third file held minutes someone wanted gone.", confidence: "low", evidence_refs: ["item-3"] },
    { claim: "A cleaning tool wiped the stick.", confidence: "certain", evidence_refs: ["item-1"] },
    { claim: "The courier is the key witness.", confidence: "high", evidence_refs: [] },
    { claim: "A hidden partition holds more files.", confidence: "high", evidence_refs: ["item-99"] },
  ],
});


// A chat-completions provider answering every call with REPLY.
const startProvider = () =>
  startLoopbackServer((req) =>
    req.method === "POST" && req.url.endsWith("/chat/completions")
      ? {
          status: 200,
          body: JSON.stringify({
            id: "chatcmpl-e2e",
            object: "chat.completion",
            choices: [{ index: 0, message: { role: "assistant", content: REPLY }, finish_reason: "stop" }],
            usage: { prompt_tokens: 1834, completion_tokens: 212, total_tokens: 2046 },
          }),
        }
      : { status: 404, body: JSON.stringify({ error: { message: "not found" } }) },
  );

const auditActions = (caseDir: string) =>
  readFileSync(join(caseDir, "audit.log"), "utf8")
    .trim()
    .split("\n")
    .map((l) => (JSON.parse(l) as { action: string }).action);

describe.skipIf(!!skip)("the assisted-analysis dialog", () => {
  let h: Harness;
  let disk: EvidenceDisk;
  let keyring: Keyring;
  let chat: LoopbackServer;
  let root: string;
  let caseDir: string;
  let built = true;

  beforeAll(async () => {
    disk = makeEvidenceDisk();
    keyring = await startKeyring();
    chat = await startProvider();
    root = mkdtempSync(join(tmpdir(), "kd-analysis-"));
    h = await startHarness({ env: keyring.env });
    // The disk list is another area's command: until it is built the flow cannot run.
    built = await commandBuilt(h, "list_disks");

    // The examiner's set-up, done through the commands the settings dialog
    // and the forensic tool use: the engine, its key, and a case folder.
    const current = (await h.call("llm_settings_get")).ok as { settings: Record<string, unknown> };
    const saved = await h.call("llm_settings_save", {
      settings: {
        ...current.settings,
        active: "glm",
        textExtracts: true,
        spendLimitUsd: 5,
        glm: { baseUrl: chat.url, model: MODEL, inputPriceUsdPerMtok: 0.6, outputPriceUsdPerMtok: 2.2 },
      },
    });
    expect(saved.err).toBeUndefined();
    expect((await h.call("llm_key_save", { provider: "glm", key: KEY })).err).toBeUndefined();
    await h.call("set_scan_speed_limit", { mbPerSec: 2048 });
    const acquired = await h.call("forensic_acquire", {
      request: {
        volumePath: disk.device,
        lostVolume: null,
        destDir: root,
        case: { caseNumber: "KD-77", examiner: "A. Rossi", legalAuthority: "Warrant 77", notes: "" },
      },
    });
    expect(acquired.err).toBeUndefined();
    caseDir = join(root, "KD-77");

    await reloadWith(h.page, { language: "en", theme: "light" });
  });
  afterAll(async () => {
    await h?.close();
    await chat?.close();
    await keyring?.stop();
    disk?.detach();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  it("checks the case folder, runs, serves a repeat from the cache and records consent for text", async (ctx) => {
    if (!built) ctx.skip();
    const { page } = h;
    // Scan the evidence volume and open the dialog from the review.
    const tile = page.locator(`[data-testid="volume-tile"][data-volume="${disk.device}"]`);
    await tile.waitFor({ timeout: 30_000 });
    await tile.getByTestId("volume-choose").click();
    await page.getByTestId("start-scan").click();
    await page.getByTestId("review-screen").waitFor({ timeout: 90_000 });
    const open = page.getByRole("button", { name: "Assisted analysis" });
    await expect.poll(() => open.isEnabled(), { timeout: 20_000 }).toBe(true);
    await open.click();
    const dialog = page.getByTestId("analysis-dialog");
    await dialog.waitFor();
    await expect.poll(() => dialog.getByTestId("analysis-engine").textContent()).toBe(`Engine:GLM (Zhipu)·${MODEL}`);
    const items = dialog.getByTestId("analysis-items").locator("li");
    const names = (await items.allTextContents()).map((t) => t.replace(/\s*[\d.]+ (B|KB|MB)$/, ""));
    expect(names.length).toBeGreaterThanOrEqual(3);
    const run = dialog.getByTestId("analysis-run");
    expect(await run.isDisabled()).toBe(true); // no case folder yet

    // A folder without audit.log is not an intact case, whatever the log check answers for it.
    const empty = mkdtempSync(join(root, "no-log-"));
    await h.queueFolderAnswers([empty]);
    await dialog.getByRole("button", { name: "Choose case folder" }).click();
    await dialog.locator('[data-testid="analysis-case-state"][data-state="missing"]').waitFor();
    expect(await dialog.getByTestId("analysis-case-state").textContent()).toBe(
      "This folder has no audit.log. Run a forensic acquisition into it first.",
    );
    expect(await run.isDisabled()).toBe(true);

    await h.queueFolderAnswers([caseDir]);
    await dialog.getByRole("button", { name: "Choose case folder" }).click();
    await dialog.locator('[data-testid="analysis-case-state"][data-state="ok"]').waitFor();
    expect(await run.isEnabled()).toBe(true);

    // Metadata only: one request, accepted and rejected hypotheses.
    await run.click();
    const result = dialog.getByTestId("analysis-result");
    await result.waitFor({ timeout: 60_000 });
    expect(chat.requests).toHaveLength(1);
    expect(chat.requests[0].url).toBe("/chat/completions");
    expect(chat.requests[0].headers.authorization).toBe(`Bearer ${KEY}`);
    for (const n of names) expect(chat.requests[0].body).toContain(n);
    expect(await result.getByTestId("analysis-source").getAttribute("data-cache")).toBe("miss");
    expect(await result.getByTestId("hypothesis").count()).toBe(2);
    expect(await result.getByTestId("evidence-chip").allTextContents()).toEqual([names[0], names[1], names[2]]);
    expect(await result.getByTestId("evidence-chip").first().getAttribute("title")).toBe("item-1");
    expect(await result.getByTestId("rejection").allTextContents()).toEqual([
      "Unknown confidence levelA cleaning tool wiped the stick.",
      "No evidence citedThe courier is the key witness.",
      "Cites an item that was not sentA hidden partition holds more files.",
    ]);
    expect(await result.getByTestId("analysis-cost").textContent()).toMatch(/^\$\d+\.\d{4}$/);
    expect(await result.getByTestId("analysis-extracts").count()).toBe(0);
    for (const text of TEXTS_ON_VOLUME) expect(chat.requests[0].body).not.toContain(text);
    const metadataHash = await result.getByTestId("analysis-payload-hash").textContent();
    expect(await page.locator("body").textContent()).not.toContain(KEY);
    await shootAll(h, "analysis-result", result);

    // The same run again comes from the case cache: nothing is sent.
    await run.click();
    await expect.poll(() => result.getByTestId("analysis-source").getAttribute("data-cache"), { timeout: 30_000 }).toBe("hit");
    expect(chat.requests).toHaveLength(1);

    // Text extracts: cancelling the consent sends and records nothing.
    const before = auditActions(caseDir);
    await dialog.getByTestId("analysis-include-text").check();
    await run.click();
    const consent = page.getByTestId("consent-dialog");
    await consent.waitFor();
    expect(await consent.getByTestId("consent-body").textContent()).toContain(
      `will be sent to GLM (Zhipu), model ${MODEL}. That provider operates outside the EU`,
    );
    expect(await consent.getByTestId("consent-confirm").isDisabled()).toBe(true);
    await shootAll(h, "analysis-consent");
    await consent.getByRole("button", { name: "Cancel" }).click();
    await consent.waitFor({ state: "detached" });
    expect(auditActions(caseDir)).toEqual(before);

    // Consent given: recorded in the case log, then the run sends the text
    // of the deleted text files, read from the volume: another payload, so
    // a new request and not the metadata run's cached reply.
    await run.click();
    await consent.getByTestId("consent-check").check();
    await consent.getByTestId("consent-confirm").click();
    await expect.poll(() => auditActions(caseDir).slice(before.length)[0], { timeout: 30_000 }).toBe("llm.consent");
    await expect.poll(() => run.isEnabled(), { timeout: 60_000 }).toBe(true);
    await result.waitFor({ timeout: 60_000 });
    expect(chat.requests).toHaveLength(2);
    for (const text of TEXTS_ON_VOLUME) expect(chat.requests[1].body).toContain(text);
    expect(chat.requests[1].body).not.toContain("Minutes of the board meeting"); // not a text file's name
    expect(await result.getByTestId("analysis-source").getAttribute("data-cache")).toBe("miss");
    const textHash = await result.getByTestId("analysis-payload-hash").textContent();
    expect(textHash).toMatch(/^[0-9a-f]{64}$/);
    expect(textHash).not.toBe(metadataHash);
    const sent = result.getByTestId("analysis-extracts");
    expect(await sent.textContent()).toBe(`Text extracts sent for ${TEXTS_ON_VOLUME.length} of ${names.length} items.`);
    await waitOnScreen(sent, "the count of text extracts sent");
    await waitOnScreen(result.getByTestId("analysis-source"), "where the result came from");
    await shootAll(h, "analysis-result-text", sent);
    expect(auditActions(caseDir).filter((a) => a.startsWith("llm."))).toContain("llm.consent");

    // The same run with text again is answered from its own cache entry.
    await run.click();
    await consent.getByTestId("consent-check").check();
    await consent.getByTestId("consent-confirm").click();
    await expect.poll(() => result.getByTestId("analysis-source").getAttribute("data-cache"), { timeout: 30_000 }).toBe("hit");
    expect(await result.getByTestId("analysis-payload-hash").textContent()).toBe(textHash);
    expect(chat.requests).toHaveLength(2);

    // Text asked for where no ticked file has any: said in the dialog; no
    // consent is recorded and nothing is sent.
    await dialog.getByRole("button", { name: "Clear", exact: true }).click();
    await items.filter({ hasText: /^.INUTES\.DOC/ }).getByRole("checkbox").check();
    const logged = auditActions(caseDir).length;
    await run.click();
    await consent.getByTestId("consent-check").check();
    await consent.getByTestId("consent-confirm").click();
    const none = dialog.getByTestId("analysis-error");
    await expect.poll(() => none.textContent(), { timeout: 30_000 }).toContain("None of the ticked files has text to send");
    expect(await none.textContent()).toContain("Untick “Include text extracts in this run”");
    await waitOnScreen(none, "the no-text notice");
    await shootAll(h, "analysis-no-extracts", none);
    expect(auditActions(caseDir)).toHaveLength(logged);
    expect(chat.requests).toHaveLength(2);
    expect((await h.call("forensic_verify_log", { logPath: join(caseDir, "audit.log") })).ok).toMatchObject({
      status: "valid",
    });
    expect(readdirSync(caseDir)).toContain("llm-cache.jsonl");

    await dialog.getByTestId("analysis-close").click();
    await dialog.waitFor({ state: "detached" });

    // The run with text as the Italian page shows it (from the case cache now).
    await reloadWith(page, { language: "it", theme: "light" });
    await tile.getByTestId("volume-choose").click();
    await page.getByTestId("start-scan").click();
    await page.getByTestId("review-screen").waitFor({ timeout: 90_000 });
    const aperta = page.getByRole("button", { name: "Analisi assistita" });
    await expect.poll(() => aperta.isEnabled(), { timeout: 20_000 }).toBe(true);
    await aperta.click();
    await dialog.waitFor();
    await h.queueFolderAnswers([caseDir]);
    await dialog.getByRole("button", { name: "Scegli la cartella del caso" }).click();
    await dialog.locator('[data-testid="analysis-case-state"][data-state="ok"]').waitFor();
    await dialog.getByTestId("analysis-include-text").check();
    await run.click();
    await consent.getByTestId("consent-check").check();
    await consent.getByTestId("consent-confirm").click();
    await expect.poll(() => sent.textContent(), { timeout: 30_000 }).toBe(
      `Estratti di testo inviati per ${TEXTS_ON_VOLUME.length} elementi su ${names.length}.`,
    );
    await waitOnScreen(sent, "the count of text extracts sent");
    await shootAll(h, "analysis-result-text-it", sent);
    expect(chat.requests).toHaveLength(2);
    await dialog.getByTestId("analysis-close").click();
    expect(unexpectedErrors(h)).toEqual([]);
  });
});
