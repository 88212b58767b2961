// The plan of a run as a picture, drawn from the document --explain=json gives (its shape is in
// docs/explain-json.md). The page and the HTML report of `ruletab --explain=html` both draw
// with this file, so the two show the same pictures.
//
//   RuletabPlan.draw(doc, element)  fills `element` with:
//     - a timeline: one bar per rule (or per rule run, with --fixpoint), its length its time;
//     - with --fixpoint, the rows each pass added, as columns;
//     - per rule, its stages as boxes (scans, joins, the projection and the merge), an arrow
//       from each stage to the one that reads it, the rows on the arrow, and under each box a
//       bar as wide as its share of the rule's time.
// Boxes carry the class "stage stage-KIND" and data-label/data-rows attributes, for tests.
"use strict";

const RuletabPlan = (() => {
  const SVG = "http://www.w3.org/2000/svg";

  function element(name, attributes, parent) {
    const node = document.createElementNS(SVG, name);
    for (const [key, value] of Object.entries(attributes || {})) node.setAttribute(key, value);
    if (parent) parent.appendChild(node);
    return node;
  }

  function text(parent, x, y, content, attributes) {
    const node = element("text", Object.assign({ x, y }, attributes || {}), parent);
    node.textContent = content;
    return node;
  }

  function html(tag, className, content) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (content !== undefined) node.textContent = content;
    return node;
  }

  function ms(value) {
    return value >= 100 ? value.toFixed(0) + " ms" : value.toFixed(value >= 1 ? 1 : 3) + " ms";
  }

  // Short names for the boxes: what a stage is, without the counts the arrows show (the whole
  // line is the box's tooltip).
  function caption(stage) {
    const t = stage.text;
    if (stage.kind === "scan") return t.replace(/^scan /, "").replace(/: \d+ rows? in, \d+ out$/, "");
    if (stage.kind === "join") {
      const on = /on ([^,]*(?:,[^ ,]+)*), hashing/.exec(t);
      return `${stage.label} join on ${on ? on[1] : "?"}`;
    }
    if (stage.kind === "product") return `${stage.label} product`;
    if (stage.kind === "project") return t.replace(/: \d+ rows?$/, "");
    if (stage.kind === "merge") return t.replace(/: .*$/, "") + ` (+${stage.rows_new})`;
    return t;
  }

  function outRows(stage) {
    if (stage.kind === "merge") return stage.head_rows;
    return stage.rows_out;
  }

  function timeline(doc, parent) {
    const runs = doc.pass_runs && doc.pass_runs.length
      ? doc.pass_runs.map((r) => ({ name: `pass ${r.pass}: line ${r.line}`, ms: r.ms, title: r.text }))
      : doc.rules.map((r) => ({ name: `line ${r.line}`, ms: r.ms, title: r.text }));
    const phases = [{ name: "read", ms: doc.read ? doc.read.ms : 0, title: "reading the rules and tables" },
      ...runs, { name: "write", ms: doc.write ? doc.write.ms : 0, title: "writing the result" }];
    const section = html("section", "timeline");
    section.appendChild(html("h3", "", `Where the time went (total ${ms(doc.total_ms || 0)})`));
    const most = Math.max(1e-9, ...phases.map((p) => p.ms));
    const rowHeight = 18, labelWidth = 150, barWidth = 420;
    const svg = element("svg", { width: labelWidth + barWidth + 90, height: phases.length * rowHeight + 4, class: "timeline-chart" }, section);
    phases.forEach((phase, i) => {
      const y = i * rowHeight + 2;
      text(svg, 0, y + 13, phase.name, { class: "label" });
      const bar = element("rect", { x: labelWidth, y, width: Math.max(1, (barWidth * phase.ms) / most), height: rowHeight - 4, class: "bar rule-bar" }, svg);
      element("title", {}, bar).textContent = phase.title;
      text(svg, labelWidth + Math.max(1, (barWidth * phase.ms) / most) + 6, y + 13, ms(phase.ms), { class: "value" });
    });
    parent.appendChild(section);
  }

  function passChart(doc, parent) {
    if (!doc.pass_runs || !doc.pass_runs.length) return;
    const added = [];
    for (const run of doc.pass_runs) added[run.pass - 1] = (added[run.pass - 1] || 0) + run.rows_new;
    const section = html("section", "passes");
    section.appendChild(html("h3", "", `Rows added per pass (${doc.passes} passes)`));
    const most = Math.max(1, ...added), width = 28, height = 120;
    const svg = element("svg", { width: added.length * (width + 6) + 10, height: height + 36, class: "pass-chart" }, section);
    added.forEach((rows, i) => {
      const h = Math.max(1, (height * rows) / most), x = 4 + i * (width + 6);
      element("rect", { x, y: height - h + 14, width, height: h, class: "bar pass-bar", "data-rows": rows }, svg);
      text(svg, x + width / 2, 10 + height - h, String(rows), { class: "value", "text-anchor": "middle" });
      text(svg, x + width / 2, height + 30, String(i + 1), { class: "label", "text-anchor": "middle" });
    });
    parent.appendChild(section);
  }

  // One rule's stages: scans in a column on the left, the joins to their right in the order
  // they ran, then the projection and the merge.
  function ruleDiagram(rule, parent) {
    const section = html("section", "rule");
    section.appendChild(html("h3", "", `line ${rule.line}: ${rule.text}`));
    const notes = rule.stages.filter((s) => !["scan", "join", "product", "project", "merge"].includes(s.kind));
    for (const note of notes) section.appendChild(html("p", "note", note.text));
    const boxes = rule.stages.filter((s) => ["scan", "join", "product", "project", "merge"].includes(s.kind));
    const scans = boxes.filter((s) => s.kind === "scan");
    const rest = boxes.filter((s) => s.kind !== "scan");
    const boxWidth = 180, boxHeight = 44, gapX = 70, gapY = 26;
    const place = new Map();
    scans.forEach((s, i) => place.set(s, { x: 10, y: 10 + i * (boxHeight + gapY) }));
    let column = 1, lastY = 10;
    for (const s of rest) {
      const inputs = s.inputs.map((label) => boxes.find((b) => b.label === label)).filter(Boolean);
      const ys = inputs.map((b) => place.get(b).y);
      const previous = place.size ? [...place.values()].pop() : null;
      const y = ys.length ? ys.reduce((a, b) => a + b, 0) / ys.length : previous ? previous.y : lastY;
      place.set(s, { x: 10 + column * (boxWidth + gapX), y });
      lastY = y;
      column++;
    }
    const width = 20 + column * (boxWidth + gapX);
    const height = Math.max(...[...place.values()].map((p) => p.y)) + boxHeight + 30;
    const svg = element("svg", { width, height, class: "plan" }, section);
    const marker = element("marker", { id: `arrow-${rule.line}`, viewBox: "0 0 10 10", refX: 10, refY: 5, markerWidth: 8, markerHeight: 8, orient: "auto" }, element("defs", {}, svg));
    element("path", { d: "M 0 0 L 10 5 L 0 10 z", class: "arrow-head" }, marker);
    const total = Math.max(1e-9, ...boxes.map((s) => s.ms || 0));
    // Arrows: from each input to its reader; a stage without inputs after the scans reads the
    // box before it (the projection reads the last join, the merge the projection).
    boxes.forEach((s, i) => {
      let inputs = s.inputs.map((label) => boxes.find((b) => b.label === label)).filter(Boolean);
      if (!inputs.length && s.kind === "merge" && i > 0 && boxes[i - 1].kind !== "scan") inputs = [boxes[i - 1]];
      if (!inputs.length && s.kind === "merge" && i > 0 && boxes[i - 1].kind === "scan" && scans.length === 1) inputs = [boxes[i - 1]];
      for (const from of inputs) {
        const a = place.get(from), b = place.get(s);
        const x1 = a.x + boxWidth, y1 = a.y + boxHeight / 2, x2 = b.x, y2 = b.y + boxHeight / 2;
        element("path", { d: `M ${x1} ${y1} C ${x1 + 40} ${y1}, ${x2 - 40} ${y2}, ${x2} ${y2}`, class: "arrow", "marker-end": `url(#arrow-${rule.line})` }, svg);
        text(svg, (x1 + x2) / 2, (y1 + y2) / 2 - 5, `${outRows(from)} rows`, { class: "arrow-rows", "text-anchor": "middle" });
      }
    });
    for (const s of boxes) {
      const p = place.get(s);
      const group = element("g", { class: `stage stage-${s.kind}`, "data-label": s.label, "data-rows": outRows(s) }, svg);
      element("rect", { x: p.x, y: p.y, width: boxWidth, height: boxHeight, rx: 6, class: "box" }, group);
      element("title", {}, group).textContent = s.text + (s.ms !== undefined ? ` (${ms(s.ms)})` : "");
      const label = caption(s);
      text(group, p.x + 8, p.y + 17, label.length > 26 ? label.slice(0, 25) + "…" : label, { class: "box-text" });
      text(group, p.x + 8, p.y + 34, `${outRows(s)} rows` + (s.ms !== undefined ? ` · ${ms(s.ms)}` : ""), { class: "box-rows" });
      element("rect", { x: p.x, y: p.y + boxHeight + 3, width: Math.max(1, (boxWidth * (s.ms || 0)) / total), height: 4, class: "bar time-bar" }, group);
    }
    parent.appendChild(section);
  }

  function draw(doc, target) {
    target.textContent = "";
    if (!doc) return;
    timeline(doc, target);
    passChart(doc, target);
    for (const rule of doc.rules) ruleDiagram(rule, target);
    if (!doc.rules.length && !(doc.pass_runs || []).length)
      target.appendChild(html("p", "note", "No plan to show: --literal evaluates by products in full."));
  }

  return { draw };
})();

if (typeof module !== "undefined") module.exports = RuletabPlan;
