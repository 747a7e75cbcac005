// About: the logo, the product name, the built-in version and what the tool
// is for.
import { motion } from "framer-motion";

import { useI18n } from "../../frame/i18n";
import { LogoMark } from "../../frame/LogoMark";
import { fill } from "../../texts/screenTexts";
import { Dialog } from "../../ui/Dialog";
import { PRODUCT_NAME, VERSION } from "../../version";

export function AboutDialog({ onClose }: { onClose: () => void }) {
  const { t } = useI18n();
  return (
    <Dialog open onClose={onClose} labelledBy="about-title" width="max-w-[420px]" testId="about-dialog">
      <div className="flex flex-col items-center px-8 pb-6 pt-8 text-center">
        <LogoMark size={36} />
        <h2 id="about-title" className="mt-3 text-lg font-semibold tracking-tight">
          {PRODUCT_NAME}
        </h2>
        <p className="mt-0.5 text-sm text-surface-600" data-testid="about-version">
          {fill(t("aboutVersion"), { version: VERSION })}
        </p>
        <p className="mt-4 text-sm leading-relaxed text-surface-700">
          {t("aboutBody")}
        </p>
      </div>
      <div className="border-t border-surface-150 bg-surface-50 px-6 py-4">
        <motion.button
          type="button"
          whileTap={{ scale: 0.98 }}
          onClick={onClose}
          className="w-full rounded-lg bg-accent-500 px-4 py-2 text-sm font-medium text-white shadow-sm hover:bg-accent-600 focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-accent-400"
        >
          {t("close")}
        </motion.button>
      </div>
    </Dialog>
  );
}
