import { describe, expect, it } from "vitest";

import { fillConsentText, LANGS, TEXTS } from ".";

const placeholders = (s: string) => (s.match(/\{[a-z]+\}/g) ?? []).sort();

describe("text table", () => {
  it("holds the same 337 keys in both languages, none empty", () => {
    const en = Object.keys(TEXTS.en).sort();
    expect(en).toHaveLength(337);
    expect(Object.keys(TEXTS.it).sort()).toEqual(en);
    for (const lang of LANGS) {
      for (const [key, text] of Object.entries(TEXTS[lang])) {
        expect(text.trim(), `${lang}.${key}`).not.toBe("");
      }
    }
  });

  it("keeps placeholders, the product name and plain text in every translation", () => {
    for (const key of Object.keys(TEXTS.en) as (keyof typeof TEXTS.en)[]) {
      const en = TEXTS.en[key];
      const itText = TEXTS.it[key];
      expect(placeholders(itText), key).toEqual(placeholders(en));
      expect(itText.includes("Kelvadrome"), key).toBe(en.includes("Kelvadrome"));
      for (const text of [en, itText]) {
        expect(text, key).not.toMatch(/<[a-z/]/i); // no markup
        expect(text, key).not.toMatch(/\.\.\./); // the ellipsis character, not three dots
        expect(text, key).not.toMatch(/\d[\d.,]*\s*(B|KB|MB|GB)\b/); // no sizes inside texts
      }
    }
    // Only the consent text has placeholders.
    const withPlaceholders = Object.entries(TEXTS.en).filter(([, v]) => placeholders(v).length > 0);
    expect(withPlaceholders.map(([k]) => k)).toEqual(["llmConsentBody"]);
  });

  it("speaks of root rights, never of another system's administrator account", () => {
    for (const lang of LANGS) {
      for (const [key, text] of Object.entries(TEXTS[lang])) {
        expect(text, `${lang}.${key}`).not.toMatch(/windows|administrator|amministratore/i);
      }
    }
    // What to do on Linux: the disk broker, or the disks' group.
    expect(TEXTS.en.elevationWarning).toMatch(/^Root rights are required to read raw disks.*udisks2.*disk group/);
    expect(TEXTS.it.elevationWarning).toMatch(/root.*udisks2.*gruppo disk/);
  });

  it.each([
    ["glm", "GLM (Zhipu)", "m", "The text of the selected items will be sent to GLM (Zhipu), model m. That provider"],
    ["odd names", "{model}", "{provider}", "will be sent to {model}, model {provider}. That"],
  ])("fills the consent text (%s)", (_case, provider, model, part) => {
    const text = fillConsentText(TEXTS.en.llmConsentBody, provider, model);
    expect(text).toContain(part);
    expect(text).toContain("recorded in this case’s audit log.");
  });
});
