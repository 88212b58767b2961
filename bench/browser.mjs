// The playground's engine against the native program on one thread, on the same input: the
// page's WebAssembly build run in headless chromium (best of a few runs each, the same bytes
// checked).
//
//   node bench/browser.mjs INPUT [RULETAB] [SITE]
//   (after: bash scripts/install-deps.sh wasm && cmake --preset wasm && cmake --build --preset wasm)
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "..");
const require = createRequire(path.join(root, "tests/web/package.json"));
const puppeteer = require("puppeteer-core");
const [input, ruletab = path.join(root, "build/release/ruletab"), site = path.join(root, "build/wasm/site")] =
  process.argv.slice(2);
const text = fs.readFileSync(input, "utf8");

const server = http.createServer((request, response) => {
  const file = path.join(site, new URL(request.url, "http://x").pathname.replace(/\/$/, "/index.html"));
  const type = file.endsWith(".wasm") ? "application/wasm" : file.endsWith(".js") ? "text/javascript" : "text/html";
  if (!fs.existsSync(file)) { response.writeHead(404); return response.end(); }
  response.writeHead(200, { "content-type": type });
  response.end(fs.readFileSync(file));
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const profile = fs.mkdtempSync(path.join(os.tmpdir(), "ruletab-bench-"));
const browser = await puppeteer.launch({ executablePath: "/usr/bin/chromium", headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", `--user-data-dir=${profile}`] });
const page = await browser.newPage();
await page.goto(`http://127.0.0.1:${server.address().port}/`);
await page.waitForSelector("body[data-ready='1']", { timeout: 60000 });

let pageBest = Infinity, output = "";
for (let i = 0; i < 5; i++) {
  const result = await page.evaluate((text) => {
    const r = window.ruletabRunText(text, 0);
    return { ms: r.elapsedMs, output: r.output };
  }, text);
  pageBest = Math.min(pageBest, result.ms);
  output = result.output;
}
let nativeBest = Infinity;
const out = path.join(profile, "out.txt");
for (let i = 0; i < 5; i++) {
  const started = process.hrtime.bigint();
  execFileSync(ruletab, ["--threads", "1", "--no-echo", input, out]);
  nativeBest = Math.min(nativeBest, Number(process.hrtime.bigint() - started) / 1e6);
}
const same = fs.readFileSync(out, "utf8") === output;
console.log(`${path.basename(path.dirname(input))}: page ${pageBest.toFixed(0)} ms, native on one thread ` +
  `${nativeBest.toFixed(0)} ms (${(pageBest / nativeBest).toFixed(1)} times); the same bytes: ${same}`);
await browser.close();
server.close();
fs.rmSync(profile, { recursive: true, force: true });
