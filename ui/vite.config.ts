import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

// The page is served from inside the program (custom scheme in the window,
// the test bridge over loopback HTTP): relative to its own origin, no inline
// scripts (the content security policy allows 'self' only).
export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: "/",
  server: { port: 1420, strictPort: true },
  build: {
    target: "es2022",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2000,
  },
});
