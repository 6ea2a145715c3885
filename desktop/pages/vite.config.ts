import { defineConfig } from "vite";
import { svelte } from "@sveltejs/vite-plugin-svelte";
import { resolve } from "node:path";

// Three pages share one script module; nothing is inlined, since the security policy admits
// only the application's own files and hashed scripts. VELLORAN_PAGES_TEST_HOOKS=1 makes the
// page tests' build, which takes a mock transport (src/lib/mock.ts).
export default defineConfig({
  base: "./",
  define: { __VELLORAN_TEST_HOOKS__: JSON.stringify(process.env.VELLORAN_PAGES_TEST_HOOKS === "1") },
  plugins: [svelte()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        index: resolve(import.meta.dirname, "index.html"),
        overlay: resolve(import.meta.dirname, "overlay.html"),
        indicator: resolve(import.meta.dirname, "indicator.html"),
      },
    },
  },
});
