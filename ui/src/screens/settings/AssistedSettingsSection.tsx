// The assisted-analysis engine: provider, endpoint, model, prices, spend
// limit and text extracts are edited on a copy and sent by "Save settings";
// the key is stored or removed by its own buttons and never shown again.
// Storing, removing or testing a key leaves the copy as it is on the screen,
// and says how it went beside the key's buttons.
import { motion } from "framer-motion";
import { AlertCircle, AlertTriangle, BrainCircuit, CheckCircle2, KeyRound, Loader2, PlugZap } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";

import { invoke, rejectionCode, rejectionText, type ErrorCode, type LlmProviderName, type LlmSettings } from "../../bridge";
import { useI18n } from "../../frame/i18n";
import { useAnalysisSettings } from "../../frame/useAnalysisSettings";
import { Checkbox } from "../../ui/Checkbox";
import { Notice } from "../../ui/Notice";
import { Segmented } from "../../ui/Segmented";
import { SmallButton } from "../../ui/SmallButton";
import { copySettings, ENGINE_CHOICES, hasKey, keyringUnavailable, numberFromInput, withProvider } from "./llmSettings";

// The outcome of the last action, shown beside the buttons that ran it.
type Status = { tone: "ok" | "error"; text: string; place: "key" | "settings"; code?: ErrorCode } | null;

export function AssistedSettingsSection() {
  const { t } = useI18n();
  const { info, error: loadError, reload } = useAnalysisSettings();
  // The copy being edited: taken from the first answer and again after
  // "Save settings"; a key change only updates whether a key is stored.
  const [work, setWork] = useState<LlmSettings | null>(null);
  if (info && work === null) setWork(copySettings(info.settings));
  const [keyInput, setKeyInput] = useState("");
  const [status, setStatus] = useState<Status>(null);
  const [busy, setBusy] = useState(false);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const run = async (place: "key" | "settings", action: () => Promise<string>) => {
    setBusy(true);
    setStatus(null);
    try {
      const message = await action();
      if (alive.current) setStatus({ tone: "ok", text: message, place });
    } catch (err) {
      if (alive.current) setStatus({ tone: "error", text: rejectionText(err), place, code: rejectionCode(err) });
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const header = (
    <div className="mb-3">
      <h3 className="flex items-center gap-2 text-sm font-semibold">
        <BrainCircuit className="h-4 w-4 text-surface-400" />
        {t("llmSectionTitle")}
      </h3>
      <p className="mt-1 text-xs leading-relaxed text-surface-600">{t("llmSectionHint")}</p>
    </div>
  );

  if (!info || !work) {
    return (
      <section className="border-t border-surface-150 pt-5" data-testid="llm-settings">
        {header}
        {loadError !== null ? (
          <p className="flex items-start gap-2 text-sm text-rose-600" role="alert" data-testid="llm-status">
            <AlertCircle className="mt-0.5 h-4 w-4 shrink-0" />
            {loadError}
          </p>
        ) : (
          <p className="flex items-center gap-2 text-sm text-surface-600">
            <Loader2 className="h-4 w-4 animate-spin" />
            {t("llmLoading")}
          </p>
        )}
      </section>
    );
  }

  const provider = work.active;
  const keyStored = provider !== null && hasKey(info, provider);
  const set = (change: Partial<LlmSettings>) => setWork({ ...work, ...change });

  const saveSettings = () =>
    run("settings", async () => {
      await invoke("llm_settings_save", { settings: work });
      const saved = await reload();
      if (alive.current) setWork(copySettings(saved.settings));
      return t("llmSaved");
    });
  const saveKey = (p: LlmProviderName) =>
    run("key", async () => {
      await invoke("llm_key_save", { provider: p, key: keyInput });
      if (alive.current) setKeyInput("");
      await reload();
      return t("llmKeySaved");
    });
  const clearKey = (p: LlmProviderName) =>
    run("key", async () => {
      await invoke("llm_key_clear", { provider: p });
      await reload();
      return t("llmKeyRemoved");
    });
  const test = (p: LlmProviderName) =>
    run("key", async () => {
      const answer = await invoke("llm_test_connection", { provider: p });
      return `${t("llmTestOk")}: ${String(answer)}`;
    });

  return (
    <section className="border-t border-surface-150 pt-5" data-testid="llm-settings">
      {header}
      <div className="mb-1.5 text-xs font-medium text-surface-700">{t("llmEngine")}</div>
      <Segmented
        testId="llm-engine"
        options={ENGINE_CHOICES.map((c) => ({ value: c.value, label: c.label ?? t("llmEngineOff") }))}
        value={provider}
        onChange={(active) => set({ active })}
      />
      {provider === null ? (
        <p className="mt-2 text-xs text-surface-600">{t("llmEngineOffHint")}</p>
      ) : (
        <motion.div
          key={provider}
          initial={{ opacity: 0, y: 4 }}
          animate={{ opacity: 1, y: 0 }}
          transition={{ duration: 0.18 }}
          className="mt-3 space-y-3 rounded-xl border border-surface-200 bg-surface-50 p-4"
          data-testid="llm-provider-box"
        >
          <Field label={t("llmEndpoint")}>
            <input
              type="url"
              spellCheck={false}
              value={work[provider].baseUrl}
              onChange={(e) => setWork(withProvider(work, provider, { baseUrl: e.target.value }))}
              className={inputClass + " font-mono text-xs"}
              data-testid="llm-endpoint"
            />
          </Field>
          <Field label={t("llmModel")}>
            <input
              type="text"
              spellCheck={false}
              value={work[provider].model}
              onChange={(e) => setWork(withProvider(work, provider, { model: e.target.value }))}
              className={inputClass}
              data-testid="llm-model"
            />
          </Field>
          <div className="grid grid-cols-2 items-end gap-3">
            <Field label={t("llmPriceInput")}>
              <NumberField
                value={work[provider].inputPriceUsdPerMtok}
                step={0.01}
                onChange={(n) => setWork(withProvider(work, provider, { inputPriceUsdPerMtok: n }))}
                testId="llm-price-input"
              />
            </Field>
            <Field label={t("llmPriceOutput")}>
              <NumberField
                value={work[provider].outputPriceUsdPerMtok}
                step={0.01}
                onChange={(n) => setWork(withProvider(work, provider, { outputPriceUsdPerMtok: n }))}
                testId="llm-price-output"
              />
            </Field>
          </div>
          <p className="text-xs leading-relaxed text-surface-600">{t("llmPriceHint")}</p>

          <div className="border-t border-surface-200 pt-3">
            <p className="flex items-center gap-1.5 text-xs text-surface-700" data-testid="llm-key-state">
              {keyStored ? (
                <CheckCircle2 className="h-4 w-4 text-emerald-500" />
              ) : (
                <KeyRound className="h-4 w-4 text-surface-400" />
              )}
              <span className="font-medium">{t("llmKey")}</span>
              {" · "}
              {keyStored ? t("llmKeyStored") : t("llmKeyMissing")}
            </p>
            <div className="mt-2 flex flex-wrap items-center gap-2">
              <input
                type="password"
                autoComplete="off"
                spellCheck={false}
                value={keyInput}
                placeholder={keyStored ? "••••••••" : ""}
                onChange={(e) => setKeyInput(e.target.value)}
                className={inputClass + " min-w-40 flex-1 font-mono"}
                aria-label={t("llmKey")}
                data-testid="llm-key-input"
              />
              <SmallButton
                tone="primary"
                disabled={busy || keyInput.trim() === ""}
                onClick={() => void saveKey(provider)}
                testId="llm-key-save"
              >
                {t("llmKeySave")}
              </SmallButton>
              {keyStored && (
                <SmallButton
                  tone="danger"
                  disabled={busy}
                  onClick={() => void clearKey(provider)}
                  testId="llm-key-clear"
                >
                  {t("llmKeyClear")}
                </SmallButton>
              )}
            </div>
            <div className="mt-2">
              <SmallButton disabled={busy || !keyStored} onClick={() => void test(provider)} testId="llm-test">
                <PlugZap className="h-4 w-4" />
                {t("llmTest")}
              </SmallButton>
            </div>
            {status?.place === "key" && <StatusLine status={status} />}
          </div>
        </motion.div>
      )}

      <label className="group mt-4 flex cursor-pointer items-start gap-3">
        <Checkbox
          checked={work.textExtracts}
          onChange={(v) => set({ textExtracts: v })}
          testId="llm-text-extracts"
        />
        <span>
          <span className="block text-sm font-medium">{t("llmTextExtracts")}</span>
          <span className="mt-0.5 block text-xs leading-relaxed text-surface-600">{t("llmTextExtractsHint")}</span>
        </span>
      </label>

      <div className="mt-4 max-w-60">
        <Field label={t("llmSpendLimit")}>
          <NumberField
            value={work.spendLimitUsd}
            step={0.5}
            onChange={(n) => set({ spendLimitUsd: n })}
            testId="llm-spend-limit"
          />
        </Field>
      </div>

      <p className="mt-4 flex items-start gap-2 rounded-lg border border-amber-300/50 bg-amber-500/8 px-3 py-2 text-xs leading-relaxed text-surface-700">
        <AlertTriangle className="mt-px h-4 w-4 shrink-0 text-amber-500" />
        {t("llmProviderNote")}
      </p>

      <div className="mt-4 flex items-center gap-3">
        <SmallButton tone="primary" disabled={busy} onClick={() => void saveSettings()} testId="llm-save">
          {busy && <Loader2 className="h-4 w-4 animate-spin" />}
          {t("llmSave")}
        </SmallButton>
        {status?.place === "settings" && <StatusLine status={status} />}
      </div>
    </section>
  );
}

// One line, green or red, cut to its width with the whole text as its
// tooltip.  A keyring that cannot be reached is said in the page's language
// with what to do, the back end's words under it; it scrolls into view, as
// the line may sit below the dialog's fold.
function StatusLine({ status }: { status: NonNullable<Status> }) {
  const { t } = useI18n();
  const ref = useRef<HTMLDivElement>(null);
  const keyring = status.tone === "error" && keyringUnavailable(status.code);
  useEffect(() => {
    ref.current?.scrollIntoView?.({ block: "nearest" });
  }, [status]);
  if (keyring) {
    return (
      <div ref={ref} className="mt-3 scroll-mb-4" data-testid="llm-status" data-tone="error" data-reason="keyring">
        <Notice tone="red" icon={<KeyRound className="h-4 w-4 shrink-0 text-rose-500" />}>
          <p>{t("llmKeyringMissing")}</p>
          <p className="mt-1 font-mono text-[11.5px] break-all opacity-75">{status.text}</p>
        </Notice>
      </div>
    );
  }
  const line = (
    <p
      className={`flex min-w-0 flex-1 items-center gap-1.5 text-sm ${
        status.tone === "ok" ? "text-emerald-600" : "text-rose-600"
      }`}
      title={status.text}
      role={status.tone === "error" ? "alert" : "status"}
      data-testid="llm-status"
      data-tone={status.tone}
    >
      {status.tone === "ok" ? <CheckCircle2 className="h-4 w-4 shrink-0" /> : <AlertCircle className="h-4 w-4 shrink-0" />}
      <span className="truncate">{status.text}</span>
    </p>
  );
  return status.place === "key" ? (
    <div ref={ref} className="mt-2 flex scroll-mb-4">
      {line}
    </div>
  ) : (
    <div ref={ref} className="flex min-w-0 flex-1">
      {line}
    </div>
  );
}

const inputClass =
  "w-full rounded-lg border border-surface-200 bg-surface-0 px-3 py-1.5 text-sm text-surface-900 placeholder:text-surface-400 focus:border-accent-500 focus:outline-none focus:ring-2 focus:ring-accent-400/30";

function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="block">
      <span className="mb-1 block text-xs font-medium text-surface-700">{label}</span>
      {children}
    </label>
  );
}

// A number input that keeps the text as typed (so "0." can be typed) and
// stores its number: a blank or non-number text stores 0.
function NumberField({
  value,
  step,
  onChange,
  testId,
}: {
  value: number;
  step: number;
  onChange: (n: number) => void;
  testId?: string;
}) {
  const [text, setText] = useState(String(value));
  useEffect(() => {
    // A reload replaced the value: show it, unless the text already means it.
    setText((old) => (numberFromInput(old) === value ? old : String(value)));
  }, [value]);
  return (
    <input
      type="number"
      inputMode="decimal"
      min={0}
      step={step}
      value={text}
      onChange={(e) => {
        setText(e.target.value);
        onChange(numberFromInput(e.target.value));
      }}
      className={inputClass + " tabular-nums"}
      data-testid={testId}
    />
  );
}
