// A check box with its label (and an optional hint under it); the whole row
// toggles it.
import { Check } from "lucide-react";
import type { ReactNode } from "react";

export function CheckField({
  checked,
  onChange,
  disabled = false,
  children,
  hint,
  testId,
  className = "",
}: {
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
  children: ReactNode;
  hint?: ReactNode;
  testId?: string;
  className?: string;
}) {
  return (
    <label
      className={`group flex items-start gap-3 ${disabled ? "cursor-not-allowed opacity-60" : "cursor-pointer"} ${className}`}
    >
      <span className="relative mt-0.5 inline-flex h-[18px] w-[18px] shrink-0">
        <input
          type="checkbox"
          className="peer absolute inset-0 m-0 cursor-[inherit] appearance-none rounded-[5px] border border-surface-300 bg-surface-0 transition-colors checked:border-accent-500 checked:bg-accent-500 group-hover:border-accent-400 focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-accent-500"
          checked={checked}
          disabled={disabled}
          data-testid={testId}
          onChange={(e) => onChange(e.target.checked)}
        />
        <Check
          className="pointer-events-none absolute inset-0 m-auto h-3.5 w-3.5 text-white opacity-0 peer-checked:opacity-100"
          strokeWidth={3}
        />
      </span>
      <span className="min-w-0 flex-1">
        <span className="block text-[13.5px] leading-5 text-surface-800">{children}</span>
        {hint && <span className="mt-0.5 block text-[12.5px] leading-5 text-surface-600">{hint}</span>}
      </span>
    </label>
  );
}
