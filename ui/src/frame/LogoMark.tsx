import { PRODUCT_NAME } from "../version";

// The logo mark: a rounded square with a diagonal blue gradient and a drive
// outline with a sweeping arc in white lines.
export function LogoMark({ size = 32 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 64 64" role="img" aria-label={PRODUCT_NAME}>
      <defs>
        <linearGradient id="kd-logo-gradient" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#5794ff" />
          <stop offset="1" stopColor="#1557df" />
        </linearGradient>
      </defs>
      <rect x="2" y="2" width="60" height="60" rx="17" fill="url(#kd-logo-gradient)" />
      <g fill="none" stroke="#fff" strokeWidth="3.5" strokeLinecap="round" strokeLinejoin="round">
        <rect x="14" y="20" width="36" height="26" rx="5" />
        <path d="M20 38a12 12 0 0 1 24 0" />
        <circle cx="44" cy="27" r="1.5" fill="#fff" />
      </g>
    </svg>
  );
}
