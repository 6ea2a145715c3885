import { readFile } from "node:fs/promises";
import { fileURLToPath } from "node:url";
import { transformWithOxc } from "vite";

export async function resolve(specifier, context, next) {
  try {
    return await next(specifier, context);
  } catch (err) {
    // Extensionless imports between TypeScript modules, as the bundler allows.
    if (!/\.[cm]?[jt]s$/.test(specifier) && (specifier.startsWith(".") || specifier.startsWith("/"))) {
      return next(specifier + ".ts", context);
    }
    throw err;
  }
}

export async function load(url, context, next) {
  if (!url.endsWith(".ts")) return next(url, context);
  const path = fileURLToPath(url);
  const source = await readFile(path, "utf8");
  const out = await transformWithOxc(source, path, { lang: "ts" });
  return { format: "module", source: out.code, shortCircuit: true };
}
