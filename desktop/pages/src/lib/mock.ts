// The page tests' mock transport: `window.__velloranMock`, installed before the page loads. Only
// the test build of the pages (VELLORAN_PAGES_TEST_HOOKS=1 at build time) looks for it; in the
// application's pages the lookup is compiled out.
import type { Transport } from "./bridge";

declare const __VELLORAN_TEST_HOOKS__: boolean | undefined;

export const mockTransport: Transport | undefined =
  typeof __VELLORAN_TEST_HOOKS__ !== "undefined" && __VELLORAN_TEST_HOOKS__ && typeof window !== "undefined"
    ? window.__velloranMock
    : undefined;
