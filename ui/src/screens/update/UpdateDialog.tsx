// The notice of a newer version: versions, release notes in the user's
// language, the installer's checksum and a download button that opens the
// address in the user's browser (checked again just before).
import { motion } from "framer-motion";
import { Download, Sparkles, X } from "lucide-react";

import { openUrl } from "../../bridge";
import { useI18n } from "../../frame/i18n";
import { Dialog } from "../../ui/Dialog";
import { VERSION } from "../../version";
import type { UpdateDialogProps } from "../../frame/screenProps";
import { updateFeedAddress } from "./feedAddress";
import { acceptDownloadUrl, notesFor } from "./updateCheck";

export function UpdateDialog({ info, onDismiss }: UpdateDialogProps) {
  const { t, lang } = useI18n();
  const notes = notesFor(info, lang);

  const download = () => {
    // The same rule as when the notice was accepted: https on the feed's host.
    const feedUrl = updateFeedAddress();
    if (!feedUrl || !acceptDownloadUrl(info.downloadUrl, feedUrl)) return;
    void openUrl(info.downloadUrl).catch(() => undefined);
  };

  return (
    <Dialog open onClose={onDismiss} labelledBy="update-title" width="max-w-[520px]" testId="update-dialog">
      <div className="flex items-start gap-3 px-6 pb-4 pt-5">
        <div className="flex h-10 w-10 shrink-0 items-center justify-center rounded-xl bg-accent-50 text-accent-600">
          <Sparkles className="h-5 w-5" strokeWidth={1.75} />
        </div>
        <div className="min-w-0 flex-1">
          <h2 id="update-title" className="text-base font-semibold leading-snug">
            {t("updateTitle")}
          </h2>
          <p className="mt-1 text-sm text-surface-600" data-testid="update-versions">
            {t("updateCurrent")} <span className="font-medium text-surface-800">{VERSION}</span>
            {" · "}
            {t("updateLatest")} <span className="font-medium text-accent-600">{info.version}</span>
            {info.publishedAt ? ` · ${info.publishedAt}` : ""}
          </p>
        </div>
        <button
          type="button"
          aria-label={t("updateLater")}
          title={t("updateLater")}
          onClick={onDismiss}
          className="-mr-2 -mt-1 rounded-lg p-1.5 text-surface-400 hover:bg-surface-100 hover:text-surface-700"
        >
          <X className="h-4 w-4" />
        </button>
      </div>
      <div className="min-h-0 flex-1 space-y-4 overflow-y-auto px-6 pb-5">
        {notes !== null && (
          <section>
            <h3 className="text-xs font-semibold uppercase tracking-wide text-surface-600">{t("updateNotes")}</h3>
            <p
              className="mt-1.5 max-h-56 overflow-y-auto whitespace-pre-line rounded-lg border border-surface-150 bg-surface-50 px-3 py-2.5 text-sm leading-relaxed text-surface-800"
              data-testid="update-notes"
            >
              {notes}
            </p>
          </section>
        )}
        {info.sha256 !== undefined && (
          <p className="text-xs text-surface-600" data-testid="update-checksum">
            {t("updateChecksum")}:{" "}
            <code className="break-all font-mono text-[11px] text-surface-800">{info.sha256}</code>
          </p>
        )}
      </div>
      <div className="flex justify-end gap-2 border-t border-surface-150 bg-surface-50 px-6 py-3.5">
        <motion.button
          type="button"
          whileTap={{ scale: 0.98 }}
          onClick={onDismiss}
          data-testid="update-later"
          className="rounded-lg border border-surface-200 bg-surface-0 px-4 py-2 text-sm font-medium text-surface-800 hover:bg-surface-100"
        >
          {t("updateLater")}
        </motion.button>
        <motion.button
          type="button"
          whileTap={{ scale: 0.98 }}
          onClick={download}
          data-testid="update-download"
          className="inline-flex items-center gap-2 rounded-lg bg-accent-500 px-4 py-2 text-sm font-medium text-white shadow-sm hover:bg-accent-600"
        >
          <Download className="h-4 w-4" />
          {t("updateDownload")}
        </motion.button>
      </div>
    </Dialog>
  );
}
