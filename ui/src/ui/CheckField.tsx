// A check box with its label (and an optional hint under it); the whole row
// toggles it.
import type { ReactNode } from "react";

import { Checkbox } from "./Checkbox";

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
      <Checkbox checked={checked} onChange={onChange} disabled={disabled} testId={testId} />
      <span className="min-w-0 flex-1">
        <span className="block text-[13.5px] leading-5 text-surface-800">{children}</span>
        {hint && <span className="mt-0.5 block text-[12.5px] leading-5 text-surface-600">{hint}</span>}
      </span>
    </label>
  );
}
