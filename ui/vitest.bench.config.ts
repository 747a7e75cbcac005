import { defineConfig } from "vitest/config";

// Page benchmarks in Debian's chromium, run by hand:
//   npx vitest run --config vitest.bench.config.ts
export default defineConfig({
  test: {
    include: ["bench/**/*.bench.ts"],
    environment: "node",
    testTimeout: 600_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
