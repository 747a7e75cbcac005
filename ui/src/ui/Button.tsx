// The page's buttons: one look per role, a slight press-in on click.
import { motion, type HTMLMotionProps } from "framer-motion";
import type { ReactNode } from "react";

export type ButtonVariant = "primary" | "secondary" | "ghost" | "danger" | "warning";
export type ButtonSize = "sm" | "md" | "lg";

const VARIANTS: Record<ButtonVariant, string> = {
  primary:
    "bg-accent-500 text-white shadow-sm hover:bg-accent-600 disabled:bg-surface-200 disabled:text-surface-400 disabled:shadow-none",
  secondary:
    "border border-surface-200 bg-surface-0 text-surface-800 shadow-sm hover:bg-surface-50 hover:border-surface-300 disabled:text-surface-400 disabled:hover:bg-surface-0",
  ghost: "text-surface-700 hover:bg-surface-100 disabled:text-surface-400 disabled:hover:bg-transparent",
  danger: "bg-rose-600 text-white shadow-sm hover:bg-rose-700 disabled:bg-surface-200 disabled:text-surface-400",
  warning: "bg-amber-500 text-white shadow-sm hover:bg-amber-600 disabled:bg-surface-200 disabled:text-surface-400",
};

const SIZES: Record<ButtonSize, string> = {
  sm: "h-8 px-3 text-[13px] gap-1.5 rounded-lg",
  md: "h-9 px-4 text-sm gap-2 rounded-lg",
  lg: "h-11 px-5 text-[15px] gap-2 rounded-xl",
};

export interface ButtonProps extends Omit<HTMLMotionProps<"button">, "children"> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  icon?: ReactNode;
  children?: ReactNode;
}

export function Button({ variant = "secondary", size = "md", icon, children, className = "", type, ...rest }: ButtonProps) {
  return (
    <motion.button
      type={type ?? "button"}
      whileTap={rest.disabled ? undefined : { scale: 0.97 }}
      className={`inline-flex shrink-0 items-center justify-center font-medium whitespace-nowrap transition-colors disabled:cursor-not-allowed ${VARIANTS[variant]} ${SIZES[size]} ${className}`}
      {...rest}
    >
      {icon}
      {children}
    </motion.button>
  );
}

// A small square button holding one icon, with an accessible label.
export function IconButton({
  label,
  children,
  className = "",
  ...rest
}: Omit<HTMLMotionProps<"button">, "children"> & { label: string; children: ReactNode }) {
  return (
    <motion.button
      type="button"
      aria-label={label}
      title={label}
      whileTap={rest.disabled ? undefined : { scale: 0.92 }}
      className={`inline-flex h-8 w-8 shrink-0 items-center justify-center rounded-lg text-surface-600 transition-colors hover:bg-surface-100 hover:text-surface-900 disabled:opacity-40 ${className}`}
      {...rest}
    >
      {children}
    </motion.button>
  );
}
