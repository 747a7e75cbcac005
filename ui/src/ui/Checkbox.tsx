// The page's check box: a native input drawn the same in every theme.  Put
// it inside a <label class="group ..."> with its text (CheckField does), so
// the whole row toggles it and hovering the row outlines the box.
import { Check } from "lucide-react";

export function Checkbox({
  checked,
  onChange,
  disabled = false,
  testId,
}: {
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
  testId?: string;
}) {
  return (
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
  );
}
