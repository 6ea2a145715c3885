// Lets `node --test` import the pages' TypeScript modules: types are stripped with Vite's own
// transformer, nothing else changes.
import { register } from "node:module";

register("./ts-hooks.mjs", import.meta.url);
