// The playground: an editor for the input, the options, and what a run gives (the output file,
// standard output, the warnings with their places, the plan as a picture). The engine is the
// WebAssembly build of the library (ruletab.js); the input travels in the page's address, after
// "#input=", so a program can be shared as a link.
"use strict";

const $ = (id) => document.getElementById(id);
const editor = $("input"), gutter = $("gutter");
let engine = null, lastResult = null;

// Line numbers beside the text, the line of a warning marked.
function drawGutter(marked) {
  const lines = editor.value.split("\n").length;
  let text = "";
  for (let i = 1; i <= lines; i++) text += (i === marked ? "▶" : "") + i + "\n";
  gutter.textContent = text;
  gutter.scrollTop = editor.scrollTop;
}
editor.addEventListener("input", () => drawGutter());
editor.addEventListener("scroll", () => { gutter.scrollTop = editor.scrollTop; });

// The address keeps the input: UTF-8, in base64 that survives a URL.
function encodeInput(text) {
  const bytes = new TextEncoder().encode(text);
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}
function decodeInput(code) {
  const binary = atob(code.replace(/-/g, "+").replace(/_/g, "/"));
  return new TextDecoder().decode(Uint8Array.from(binary, (c) => c.charCodeAt(0)));
}

// Puts the caret at the start of `line` (1-based), column `column`, and scrolls it into view.
function goTo(line, column) {
  const lines = editor.value.split("\n");
  let offset = 0;
  for (let i = 0; i < line - 1 && i < lines.length; i++) offset += lines[i].length + 1;
  const lineText = lines[Math.min(line, lines.length) - 1] || "";
  offset += Math.max(0, Math.min(column - 1, lineText.length));
  editor.focus();
  editor.setSelectionRange(offset, offset + Math.max(1, lineText.length - column + 1));
  const lineHeight = parseFloat(getComputedStyle(editor).lineHeight) || 16;
  editor.scrollTop = Math.max(0, (line - 5) * lineHeight);
  drawGutter(line);
  editor.dataset.markedLine = String(line);
}

// Runs `text` with the options `flags` (1 --fixpoint, 2 --explain, 4 --literal); the result
// as the engine gives it, with the time the call took.
function runText(text, flags) {
  const size = engine.lengthBytesUTF8(text) + 1;
  const input = engine._malloc(size);
  engine.stringToUTF8(text, input, size);
  const nameSize = 10, name = engine._malloc(nameSize);
  engine.stringToUTF8("input.txt", name, nameSize);
  const started = performance.now();
  const pointer = engine._ruletab_run(input, name, flags);
  const elapsed = performance.now() - started;
  engine._free(input);
  engine._free(name);
  const result = JSON.parse(engine.UTF8ToString(pointer));
  engine._ruletab_free(pointer);
  result.elapsedMs = elapsed;
  return result;
}

function run() {
  if (!engine) return;
  const flags = ($("fixpoint").checked ? 1 : 0) | ($("explain").checked ? 2 : 0) | ($("literal").checked ? 4 : 0);
  const text = editor.value;
  const result = runText(text, flags);
  show(result);
  history.replaceState(null, "", "#input=" + encodeInput(text) +
    ($("fixpoint").checked ? "&fixpoint" : "") + ($("literal").checked ? "&literal" : ""));
  return result;
}

function show(result) {
  lastResult = result;
  $("output").textContent = result.output;
  $("console").textContent = result.console;
  $("messages").textContent = result.messages;
  $("status").textContent = `status ${result.status} · ${result.elapsedMs.toFixed(1)} ms`;
  const list = $("warning-list");
  list.textContent = "";
  for (const warning of result.warnings) {
    const item = document.createElement("li");
    const link = document.createElement("a");
    link.href = "#";
    link.className = "warning";
    link.dataset.line = warning.line;
    link.textContent = `line ${warning.line}, column ${warning.column}: ${warning.message}`;
    link.addEventListener("click", (event) => { event.preventDefault(); goTo(warning.line, warning.column); });
    item.appendChild(link);
    list.appendChild(item);
  }
  $("warning-count").textContent = result.warnings.length ? `(${result.warnings.length})` : "";
  RuletabPlan.draw(result.explain, $("plan"));
  const download = $("download");
  if (download.href.startsWith("blob:")) URL.revokeObjectURL(download.href);
  download.href = URL.createObjectURL(new Blob([result.output], { type: "text/plain" }));
}

for (const tab of document.querySelectorAll(".tabs button")) {
  tab.addEventListener("click", () => {
    for (const other of document.querySelectorAll(".tabs button, .tab")) other.classList.remove("active");
    tab.classList.add("active");
    $(tab.dataset.tab).classList.add("active");
  });
}

async function loadExample(name) {
  const response = await fetch("examples/" + name);
  editor.value = await response.text();
  drawGutter();
  return run();
}
$("example").addEventListener("change", () => { if ($("example").value) loadExample($("example").value); });
$("run").addEventListener("click", run);
editor.addEventListener("keydown", (event) => {
  if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) { event.preventDefault(); run(); }
});

// Starts the engine, then takes the input from the address, or the family example.
(async () => {
  $("status").textContent = "loading the engine…";
  engine = await createRuletab();
  const hash = new URLSearchParams(location.hash.slice(1));
  if (hash.has("input")) {
    editor.value = decodeInput(hash.get("input"));
    $("fixpoint").checked = hash.has("fixpoint");
    $("literal").checked = hash.has("literal");
    drawGutter();
    run();
  } else {
    $("example").value = "family.txt";
    await loadExample("family.txt");
  }
  window.ruletabRun = run;  // for tests: runs what the editor holds and returns the result
  window.ruletabLoad = loadExample;
  window.ruletabRunText = runText;  // for tests: the bytes of an input the editor would change
  document.body.dataset.ready = "1";
})();
