// The first-run notice: nothing else shows until it is acknowledged.
import { motion } from "framer-motion";
import { ShieldCheck } from "lucide-react";

import { Button } from "../ui/Button";
import { LANGS } from "../texts";
import { useI18n } from "./i18n";
import { LogoMark } from "./LogoMark";
import { PRODUCT_NAME } from "../version";

export function OnboardingScreen({ onAcknowledged }: { onAcknowledged: (lang: "en" | "it") => void }) {
  const { t, lang, setLang } = useI18n();
  return (
    <div className="flex h-full min-h-screen items-center justify-center p-8">
      <motion.div
        role="dialog"
        aria-labelledby="onboarding-title"
        initial={{ opacity: 0, y: 12 }}
        animate={{ opacity: 1, y: 0 }}
        transition={{ duration: 0.35, ease: "easeOut" }}
        className="card shadow-card-lg w-full max-w-[520px] p-8"
        data-testid="onboarding"
      >
        <div className="flex items-center justify-between">
          <div className="flex items-center gap-2.5">
            <LogoMark size={28} />
            <span className="text-[15px] font-semibold text-surface-900">{PRODUCT_NAME}</span>
          </div>
          <div className="flex rounded-lg bg-surface-100 p-0.5" role="group" aria-label={t("settingsLanguage")}>
            {LANGS.map((l) => (
              <button
                key={l}
                type="button"
                aria-pressed={lang === l}
                onClick={() => setLang(l)}
                className={`h-7 w-10 rounded-md text-xs font-semibold transition-colors ${
                  lang === l ? "bg-surface-0 text-surface-900 shadow-sm" : "text-surface-600 hover:text-surface-900"
                }`}
              >
                {l.toUpperCase()}
              </button>
            ))}
          </div>
        </div>
        <div className="mt-8 flex h-12 w-12 items-center justify-center rounded-2xl bg-emerald-500/12 text-emerald-600">
          <ShieldCheck className="h-6 w-6" strokeWidth={1.8} />
        </div>
        <h1 id="onboarding-title" className="mt-4 text-2xl font-semibold tracking-tight text-surface-900">
          {t("onboardingTitle")}
        </h1>
        <p className="mt-3 text-[14.5px] leading-6 text-surface-700">{t("onboardingBody")}</p>
        <div className="mt-8 flex justify-end">
          <Button variant="primary" size="lg" onClick={() => onAcknowledged(lang)} data-testid="onboarding-ack">
            {t("onboardingAck")}
          </Button>
        </div>
      </motion.div>
    </div>
  );
}
