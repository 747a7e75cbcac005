import { defineConfig } from "vitest/config";

// Unit tests of page logic (no browser, no bridge).
export default defineConfig({
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "jsdom",
  },
});
