// The page's text table: one record per language, looked up by key through
// `t` of useI18n.  Both languages carry every key; there is no fallback.
import { en, type TextKey } from "./en";
import { it } from "./it";

export type { TextKey };
export type Lang = "en" | "it";
export const LANGS: readonly Lang[] = ["en", "it"];

export const TEXTS: Record<Lang, Record<TextKey, string>> = { en, it };

// The consent text's placeholders: the first "{provider}" and the first
// "{model}" are replaced (a name that itself contains a placeholder is not
// expanded again).
export function fillConsentText(text: string, provider: string, model: string): string {
  const p = text.indexOf("{provider}");
  const withProvider = p < 0 ? text : text.slice(0, p) + "\u0000" + text.slice(p + "{provider}".length);
  const m = withProvider.indexOf("{model}");
  const withModel =
    m < 0 ? withProvider : withProvider.slice(0, m) + model + withProvider.slice(m + "{model}".length);
  return withModel.replace("\u0000", provider);
}
