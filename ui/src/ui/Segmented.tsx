// A row of mutually exclusive choices; the chosen one slides under a filled
// pill.  `testId` names the group (and its pill's animation).
import { motion } from "framer-motion";

export function Segmented<T extends string | null>({
  options,
  value,
  onChange,
  testId,
}: {
  options: { value: T; label: string }[];
  value: T;
  onChange: (v: T) => void;
  testId?: string;
}) {
  return (
    <div className="inline-flex rounded-xl border border-surface-200 bg-surface-100 p-1" role="group" data-testid={testId}>
      {options.map((o) => {
        const on = o.value === value;
        return (
          <button
            key={String(o.value)}
            type="button"
            aria-pressed={on}
            onClick={() => onChange(o.value)}
            className={`relative rounded-lg px-3.5 py-1.5 text-sm font-medium transition-colors ${
              on ? "text-white" : "text-surface-700 hover:text-surface-900"
            }`}
          >
            {on && (
              <motion.span
                layoutId={`seg-${testId ?? "x"}`}
                className="absolute inset-0 rounded-lg bg-accent-500 shadow-sm"
                transition={{ type: "spring", stiffness: 500, damping: 38 }}
              />
            )}
            <span className="relative">{o.label}</span>
          </button>
        );
      })}
    </div>
  );
}
