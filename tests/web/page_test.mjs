// The playground in a real browser: Debian's chromium, headless, driven through puppeteer-core
// (pinned by package-lock.json). Serves the built site on a loopback port and checks that
//   - every example run in the page gives the native program's output file and standard output;
//   - random programs of the differential generator give the native bytes through the page;
//   - a warning, clicked, marks its line in the editor;
//   - the plan has one box per scan and join of --explain=json, with its rows;
//   - the HTML report of --explain=html, opened from a file (no server, no network), draws the
//     same boxes;
// and takes screenshots of the page (family example, plan shown) and of the report.
//
//   node page_test.mjs SITE RULETAB CASES_DIR OUT_DIR
//
// SITE is build/wasm/site; RULETAB the native binary; CASES_DIR folders of input.txt and
// expected.txt (tests/sql/sql_cases writes them); OUT_DIR where screenshots go.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import puppeteer from "puppeteer-core";

const [site, ruletab, casesDir, outDir] = process.argv.slice(2);
const failures = [];
const fail = (message) => { failures.push(message); console.log("FAIL:", message); };

const types = { ".html": "text/html", ".js": "text/javascript", ".wasm": "application/wasm", ".css": "text/css",
  ".txt": "text/plain", ".md": "text/markdown" };
const server = http.createServer((request, response) => {
  const file = path.join(site, decodeURIComponent(new URL(request.url, "http://x").pathname));
  if (!file.startsWith(site) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
    const index = path.join(file, "index.html");
    if (fs.existsSync(index)) {
      response.writeHead(200, { "content-type": "text/html" });
      return response.end(fs.readFileSync(index));
    }
    response.writeHead(404);
    return response.end();
  }
  response.writeHead(200, { "content-type": types[path.extname(file)] || "application/octet-stream" });
  response.end(fs.readFileSync(file));
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const base = `http://127.0.0.1:${server.address().port}/`;

const profile = fs.mkdtempSync(path.join(os.tmpdir(), "ruletab-chromium-"));
const browser = await puppeteer.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", `--user-data-dir=${profile}`],
});

function native(file, ...options) {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "ruletab-native-"));
  const out = path.join(scratch, "out.txt");
  const stdout = execFileSync(ruletab, ["-q", ...options, file, out], { encoding: "utf8" });
  const output = fs.readFileSync(out, "utf8");
  fs.rmSync(scratch, { recursive: true });
  return { output, stdout };
}

try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1400, height: 900 });
  page.on("pageerror", (error) => fail(`the page threw: ${error.message}`));
  await page.goto(base);
  await page.waitForSelector("body[data-ready='1']", { timeout: 60000 });

  // Every example, through the editor, against the native program.
  for (const name of fs.readdirSync(path.join(site, "examples")).sort()) {
    for (const fixpoint of [false, true]) {
      const result = await page.evaluate(async (name, fixpoint) => {
        document.getElementById("fixpoint").checked = fixpoint;
        return window.ruletabLoad(name);
      }, name, fixpoint);
      const expected = native(path.join(site, "examples", name), ...(fixpoint ? ["--fixpoint"] : []));
      if (result.output !== expected.output) fail(`${name}${fixpoint ? " --fixpoint" : ""}: output file differs`);
      if (result.console !== expected.stdout) fail(`${name}${fixpoint ? " --fixpoint" : ""}: standard output differs`);
    }
  }
  await page.evaluate(() => { document.getElementById("fixpoint").checked = false; });
  console.log("examples: compared with the native program");

  // Random programs: the exact bytes, run through the page's engine.
  let cases = 0;
  for (const folder of fs.readdirSync(casesDir).sort()) {
    const input = path.join(casesDir, folder, "input.txt"), expected = path.join(casesDir, folder, "expected.txt");
    if (!fs.existsSync(input) || !fs.existsSync(expected)) continue;
    const fixpoint = folder.startsWith("fixpoint-");
    const text = fs.readFileSync(input, "utf8");
    const result = await page.evaluate((text, flags) => window.ruletabRunText(text, flags), text, fixpoint ? 1 : 0);
    if (result.output !== fs.readFileSync(expected, "utf8")) fail(`${folder}: output file differs from the native one`);
    cases++;
  }
  console.log(`random programs: ${cases} compared with the native output`);
  if (cases < 100) fail(`only ${cases} random programs were found in ${casesDir}`);

  // A warning marks its line: the second line of this input holds the mistake.
  const marked = await page.evaluate(() => {
    const editor = document.getElementById("input");
    editor.value = "p(X):-q(X)\nr(X) :- q(X)\n\nq(A)\n1\n";
    window.ruletabRun();
    document.querySelector("button[data-tab='warnings']").click();
    const link = document.querySelector("#warning-list a.warning");
    link.click();
    const before = editor.value.slice(0, editor.selectionStart);
    return { line: Number(link.dataset.line), marked: editor.dataset.markedLine,
             caretLine: before.split("\n").length, gutter: document.getElementById("gutter").textContent.split("\n")[1] };
  });
  if (marked.line !== 2 || marked.marked !== "2" || marked.caretLine !== 2 || !marked.gutter.startsWith("▶"))
    fail(`the warning on line 2 marked ${JSON.stringify(marked)}`);

  // The plan: one box per scan and join, with the rows --explain=json gives.
  const plan = await page.evaluate(async () => {
    const result = await window.ruletabLoad("family.txt");
    document.querySelector("button[data-tab='plan']").click();
    const boxes = [...document.querySelectorAll("#plan g.stage")].map((g) => ({
      kind: [...g.classList].find((c) => c.startsWith("stage-")).slice(6), rows: Number(g.dataset.rows) }));
    return { explain: result.explain, boxes };
  });
  const stages = plan.explain.rules.flatMap((r) => r.stages).filter((s) => ["scan", "join", "product"].includes(s.kind));
  const drawn = plan.boxes.filter((b) => ["scan", "join", "product"].includes(b.kind));
  if (JSON.stringify(stages.map((s) => [s.kind, s.rows_out])) !== JSON.stringify(drawn.map((b) => [b.kind, b.rows])))
    fail(`the plan's boxes ${JSON.stringify(drawn)} are not the stages ${JSON.stringify(stages.map((s) => [s.kind, s.rows_out]))}`);
  fs.mkdirSync(outDir, { recursive: true });
  await page.screenshot({ path: path.join(outDir, "playground.png") });
  console.log(`plan: ${drawn.length} boxes of scans and joins, as --explain=json has them`);

  // The HTML report, from a file: no server.
  const report = path.join(outDir, "report.html");
  execFileSync(ruletab, ["-q", "--explain=html", report, path.join(site, "examples", "family.txt"), path.join(outDir, "family.out.txt")],
    { stdio: "ignore" });
  const offline = await browser.newPage();
  await offline.setViewport({ width: 1200, height: 900 });
  offline.on("request", (request) => { if (!request.url().startsWith("file:")) fail(`the report fetched ${request.url()}`); });
  await offline.goto("file://" + report);
  await offline.waitForSelector("body[data-ready='1']", { timeout: 30000 });
  const reportBoxes = await offline.evaluate(() => [...document.querySelectorAll("#plan g.stage")]
    .filter((g) => g.matches(".stage-scan, .stage-join, .stage-product")).map((g) => Number(g.dataset.rows)));
  if (JSON.stringify(reportBoxes) !== JSON.stringify(drawn.map((b) => b.rows)))
    fail(`the report's boxes ${JSON.stringify(reportBoxes)} differ from the page's`);
  await offline.screenshot({ path: path.join(outDir, "report.png"), fullPage: true });
  console.log("report: the same boxes, opened from a file");
} finally {
  await browser.close();
  server.close();
  fs.rmSync(profile, { recursive: true, force: true });
}

if (failures.length) process.exit(1);
console.log("browser: all passed");
