// The preview of one found file, over the whole window.
import { Eye, LoaderCircle } from "lucide-react";

import { useI18n } from "../../frame/i18n";
import { Overlay } from "./Overlay";
import { previewBody } from "./rowInfo";

export function PreviewDialog({
  name,
  title,
  loading,
  answer,
  onClose,
}: {
  name: string;
  title: string;
  loading: boolean;
  answer: string | null;
  onClose: () => void;
}) {
  const { t } = useI18n();
  const body = previewBody(loading, answer);
  return (
    <Overlay
      onClose={onClose}
      closeLabel={t("previewClose")}
      title={title}
      subtitle={<span className="kd-name">{name}</span>}
      width="max-w-4xl"
      testId="preview-dialog"
      icon={
        <span className="flex h-9 w-9 items-center justify-center rounded-full bg-accent-50 text-accent-600">
          <Eye className="h-5 w-5" />
        </span>
      }
    >
      <div className="flex min-h-[240px] items-center justify-center bg-surface-50 p-4" data-testid="preview-body" data-kind={body.kind}>
        {body.kind === "loading" && (
          <p className="flex items-center gap-2 text-sm text-surface-600">
            <LoaderCircle className="h-4 w-4 animate-spin" />
            {t("previewLoading")}
          </p>
        )}
        {body.kind === "none" && <p className="text-sm text-surface-600">{t("previewNone")}</p>}
        {body.kind === "video" && (
          <video src={body.url} controls autoPlay playsInline className="max-h-[70vh] max-w-full rounded-lg bg-black" />
        )}
        {body.kind === "pdf" && <iframe src={body.url} title={name} className="h-[70vh] w-full rounded-lg border border-surface-200 bg-white" />}
        {body.kind === "text" && (
          <pre className="max-h-[70vh] w-full overflow-auto whitespace-pre-wrap break-words rounded-lg border border-surface-200 bg-surface-0 p-4 font-mono text-[13px] leading-relaxed text-surface-800">
            {body.text}
          </pre>
        )}
        {body.kind === "image" && (
          <img src={body.url} alt={name} className="max-h-[70vh] max-w-full rounded-lg object-contain shadow-sm" />
        )}
      </div>
    </Overlay>
  );
}
