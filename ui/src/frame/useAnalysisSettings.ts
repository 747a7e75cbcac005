// The assisted-analysis settings as the shell keeps them, for every view that
// reads them: fetched on mount and again whenever one of `refetchOn`
// changes (an older fetch's answer is then dropped), or by reload().
import { useCallback, useEffect, useRef, useState, type DependencyList } from "react";

import { invoke, rejectionText, type LlmSettingsInfo } from "../bridge";

export interface AnalysisSettings {
  // The latest answer; null until the first.
  info: LlmSettingsInfo | null;
  // The text of the latest failed fetch on mount or change; null after an
  // answer.
  error: string | null;
  // Fetches again; the promise holds the answer or the shell's refusal
  // (which leaves `error` alone: the caller reports it).
  reload: () => Promise<LlmSettingsInfo>;
}

export function useAnalysisSettings(refetchOn: DependencyList = []): AnalysisSettings {
  const [info, setInfo] = useState<LlmSettingsInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const take = (answer: LlmSettingsInfo) => {
    setInfo(answer);
    setError(null);
  };

  useEffect(() => {
    let alive = true;
    invoke("llm_settings_get")
      .then((answer) => alive && take(answer))
      .catch((err) => alive && setError(rejectionText(err)));
    return () => {
      alive = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, refetchOn);

  const reload = useCallback(async () => {
    const answer = await invoke("llm_settings_get");
    if (mounted.current) take(answer);
    return answer;
  }, []);

  return { info, error, reload };
}
