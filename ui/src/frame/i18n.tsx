// The language of the page and the text lookup.
import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useState, type ReactNode } from "react";

import { TEXTS, type Lang, type TextKey } from "../texts";
import { SCREEN_TEXTS, type ScreenTextKey } from "../texts/screenTexts";
import { setFormatLanguage } from "./format";
import { useSettings } from "./settings";

// The stored language, else Italian for an Italian system language, else English.
export function chooseLanguage(stored: string | null | undefined, systemLanguage: string | undefined): Lang {
  if (stored === "en" || stored === "it") return stored;
  return (systemLanguage ?? "").toLowerCase().startsWith("it") ? "it" : "en";
}

export function systemLanguage(): string | undefined {
  return typeof navigator !== "undefined" ? navigator.language : undefined;
}

export interface I18n {
  lang: Lang;
  setLang: (lang: Lang) => void;
  t: (key: TextKey | ScreenTextKey) => string;
}

const I18nContext = createContext<I18n | null>(null);

export function I18nProvider({ children }: { children: ReactNode }) {
  const { settings, updateSettings } = useSettings();
  const lang = chooseLanguage(settings.language, systemLanguage());
  const setLang = useCallback((l: Lang) => updateSettings({ language: l }), [updateSettings]);
  // Numbers, sizes and dates follow the same language, in every screen
  // rendered below (set before they render).
  setFormatLanguage(lang);
  // The document says its language too: the browser's own parts of the page
  // (the date fields' day, month and year, their pickers) follow it.
  useLayoutEffect(() => {
    document.documentElement.lang = lang;
  }, [lang]);
  const value = useMemo<I18n>(() => {
    const table: Record<string, string> = { ...SCREEN_TEXTS[lang], ...TEXTS[lang] };
    return { lang, setLang, t: (key) => table[key] };
  }, [lang, setLang]);
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18n {
  const ctx = useContext(I18nContext);
  if (!ctx) throw new Error("useI18n must be used within I18nProvider");
  return ctx;
}

// The language the browser itself writes its own controls in (a date
// field's day, month and year).  The window takes the page's language as
// its own when the page's root says it, a moment later: a control that
// depends on it is made anew when it changes.
export function useBrowserLanguage(): string {
  const [language, setLanguage] = useState(systemLanguage() ?? "");
  useEffect(() => {
    const update = () => setLanguage(systemLanguage() ?? "");
    window.addEventListener("languagechange", update);
    return () => window.removeEventListener("languagechange", update);
  }, []);
  return language;
}
