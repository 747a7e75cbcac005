import { defineConfig } from "vitest/config";

// Browser tests: the real page in Debian's chromium, through the test bridge.
export default defineConfig({
  test: {
    include: ["tests/e2e/**/*.e2e.ts"],
    environment: "node",
    testTimeout: 120_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
