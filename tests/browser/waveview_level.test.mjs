// The find level set on the plot, in headless chromium against a real
// waveview: "set level" and a click, Alt+click, and dragging the dashed line
// fill the level box and the channel, snapped to a whole code, and ▶ then
// lands on the crossing a brute force over the file finds for that level.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { launchBrowser, openPage, shutdown, startViewer } from "./viewer.mjs";

const NAME = "2033-02-01_000000.bin";
const N = 100000;
const RAMP = 60000; // channel B climbs one code a sample from here, to TOP, then holds
const TOP = 4000;
const FULL = 8192;

// channel A a small saw about 0; channel B 0, the ramp, TOP until 80000, 0
const A = (i) => (i * 37) % 200 - 100;
const B = (i) => (i < RAMP ? 0 : i < 80000 ? Math.min(i - RAMP, TOP) : 0);

function samples() {
  const b = Buffer.alloc(4 * N);
  for (let i = 0; i < N; i++) {
    b.writeInt16LE(A(i), 4 * i);
    b.writeInt16LE(B(i), 4 * i + 2);
  }
  return b;
}

// The first crossing at or after `from` of channel `ch` in the file's bytes:
// a sample above (below) the level whose predecessor is not; the file's first
// sample counts when it is.
function bruteNext(data, ch, side, level, from) {
  const v = (i) => data.readInt16LE(4 * i + (ch === "a" ? 0 : 2));
  const past = (x) => (side === "above" ? x > level : x < level);
  for (let i = from; i < data.length / 4; i++) if (past(v(i)) && (i === 0 || !past(v(i - 1)))) return i;
  return null;
}

let dir, profile, viewer, browser, page, url, data;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "waveview-level-"));
  profile = fs.mkdtempSync(path.join(os.tmpdir(), "waveview-chromium-"));
  data = samples();
  fs.writeFileSync(path.join(dir, NAME), data);
  fs.writeFileSync(path.join(dir, NAME.replace(".bin", ".sigmf-meta")), JSON.stringify({
    global: { "core:datatype": "ri16_le", "core:version": "1.2.5", "core:num_channels": 2, "core:dataset": NAME,
      "core:sample_rate": 1000, "wavepath:stream": "framed", "wavepath:complete": true },
    captures: [{ "core:sample_start": 0, "core:global_index": 0, "wavepath:sample_rate": 1000 }],
    annotations: [],
  }));
  ({ viewer, url } = await startViewer(["--port", "0", dir]));
  browser = await launchBrowser(profile);
  page = await openPage(browser, 1200, 1200);
  await page.goto(url);
  await page.waitForSelector(`tr[data-name="${NAME}"] input`);
  if (!await page.$eval(`tr[data-name="${NAME}"] input`, (cb) => cb.checked)) await page.click(`tr[data-name="${NAME}"] input`);
  await page.click("input[name=win][value=all]");
  await page.waitForFunction((s, n) => {
    const c = document.querySelector(`${s} canvas.wave`);
    return c && c.dataset.view === JSON.stringify([0, n]) && Number(c.dataset.count) > 0;
  }, { timeout: 90000, polling: 50 }, sel, N);
});

after(async () => {
  await shutdown(browser, viewer, [dir, profile]);
});

const sel = `section.panel[data-name="${NAME}"]`;
const canvasData = () => page.$eval(`${sel} canvas.wave`, (c) => ({ ...c.dataset }));
const boxState = () => page.$eval(sel, (el) => ({
  level: el.querySelector(".find-level").value, ch: el.querySelector(".find-ch").value,
  side: el.querySelector(".find-side").value,
}));

// Where on the page a sample and a code of the full-range plot are.
async function spot(sample, code) {
  const d = await canvasData();
  const [left, top, pw, ph] = JSON.parse(d.plot), [v0, v1] = JSON.parse(d.view);
  const r = await page.$eval(`${sel} canvas.wave`, (c) => { const b = c.getBoundingClientRect(); return [b.left, b.top]; });
  const lo = -FULL, hi = FULL - 1; // the "full range" y axis
  return { x: r[0] + left + (sample - v0) / (v1 - v0) * pw, y: r[1] + top + (hi - code) / (hi - lo) * ph, top: r[1] };
}

// ▶ crossing, from the view's middle (a level just set forgets the last one
// found): the sample it lands on, checked against the brute force.
async function nextCrossing() {
  const st = await boxState(), v = JSON.parse((await canvasData()).view);
  const from = Math.floor((v[0] + v[1]) / 2) + 1;
  const want = bruteNext(data, st.ch, st.side, Number(st.level), from);
  assert.notEqual(want, null, `the fixture has a crossing of ${JSON.stringify(st)} after ${from}`);
  await page.$eval(`${sel} .find-note`, (n) => { n.textContent = ""; });
  await page.click(`${sel} .find-next`);
  await page.waitForFunction((s) => /^(crossing|none)/.test(document.querySelector(`${s} .find-note`).textContent),
    { timeout: 90000, polling: 50 }, sel);
  const note = await page.$eval(`${sel} .find-note`, (n) => n.textContent);
  assert.ok(note.startsWith(`crossing at sample ${want} `), `${note}, want ${want} for ${JSON.stringify(st)}`);
  const shown = JSON.parse((await canvasData()).view);
  assert.ok(shown[0] <= want && want < shown[1], JSON.stringify(shown));
  return want;
}

test("set level and a click: the level under the pointer, the nearest trace's channel, and ▶ finds its crossing", async () => {
  assert.deepEqual(await boxState(), { level: "0", ch: "a", side: "above" });
  assert.equal((await canvasData()).level, "", "no line before a level is set");
  await page.click(`${sel} .level-set`);
  // over B's flat top, nearer B's trace than A's
  const p = await spot(70000, 2500);
  await page.mouse.click(p.x, p.y);
  const st = await boxState();
  assert.equal(st.ch, "b");
  assert.match(st.level, /^-?\d+$/, "a whole sample code");
  const level = Number(st.level);
  assert.ok(Math.abs(level - 2500) <= 2 * (2 * FULL) / JSON.parse((await canvasData()).plot)[3], `${level}`);
  const line = JSON.parse((await canvasData()).level);
  assert.equal(line.ch, "b");
  assert.equal(line.level, level);
  assert.ok(Math.abs(line.y + p.top - p.y) <= 1, `the line at ${line.y + p.top}, the click at ${p.y}`);
  assert.equal((await canvasData()).view, JSON.stringify([0, N]), "setting the level is no zoom");
  assert.equal(await nextCrossing(), RAMP + level + 1);
  assert.deepEqual(page.errors, []);
});

test("dragging the line moves the level; a plain click and drag still do what they did", async () => {
  await page.click("input[name=win][value=all]");
  await page.click(`${sel} button.follow`);
  await page.waitForFunction((s, n) => document.querySelector(`${s} canvas.wave`).dataset.view === JSON.stringify([0, n]),
    { timeout: 90000, polling: 50 }, sel, N);
  const before = Number((await boxState()).level);
  const line = JSON.parse((await canvasData()).level);
  const from = await spot(20000, 0), to = await spot(20000, 900);
  await page.mouse.move(from.x, from.top + line.y);
  await page.mouse.down();
  await page.mouse.move(to.x, (from.top + line.y + to.y) / 2, { steps: 3 });
  await page.mouse.move(to.x, to.y, { steps: 3 });
  await page.mouse.up();
  const st = await boxState();
  assert.equal(st.ch, "b", "a drag keeps the channel");
  const level = Number(st.level);
  assert.notEqual(level, before);
  assert.ok(Math.abs(level - 900) <= 2 * (2 * FULL) / JSON.parse((await canvasData()).plot)[3], `${level}`);
  assert.equal(JSON.parse((await canvasData()).level).level, level);
  assert.equal((await canvasData()).view, JSON.stringify([0, N]), "dragging the line is no zoom");
  assert.equal(await nextCrossing(), RAMP + level + 1);
  // below the level now: where the ramp's top falls back to 0
  await page.select(`${sel} .find-side`, "below");
  assert.equal(await nextCrossing(), 80000);

  // a plain click away from the line moves the cursor only; a plain drag zooms
  const quiet = await spot(10000, -5000);
  await page.mouse.click(quiet.x, quiet.y);
  assert.equal((await boxState()).level, String(level));
  const z0 = await spot(20000, -5000), z1 = await spot(40000, -5000);
  await page.mouse.move(z0.x, z0.y);
  await page.mouse.down();
  await page.mouse.move(z1.x, z1.y, { steps: 5 });
  await page.mouse.up();
  const v = JSON.parse((await canvasData()).view);
  assert.ok(v[1] - v[0] < N / 2 && Math.abs(v[0] - 20000) < 500 && Math.abs(v[1] - 40000) < 500, JSON.stringify(v));
  assert.equal((await boxState()).level, String(level));
  assert.deepEqual(page.errors, []);
});

test("Alt+click sets the level without the button, on the trace it is nearest", async () => {
  await page.click(`${sel} button.follow`);
  await page.waitForFunction((s, n) => document.querySelector(`${s} canvas.wave`).dataset.view === JSON.stringify([0, n]),
    { timeout: 90000, polling: 50 }, sel, N);
  await page.select(`${sel} .find-side`, "above");
  await page.select(`${sel} .find-ch`, "b");
  await page.$eval(`${sel} .find-level`, (e) => { e.value = "3000"; });
  // over the part where B is 0 and A's saw spans -100..99: A's trace is the nearer
  const p = await spot(55000, -50);
  await page.keyboard.down("Alt");
  await page.mouse.click(p.x, p.y);
  await page.keyboard.up("Alt");
  const st = await boxState();
  assert.equal(st.ch, "a");
  assert.ok(Math.abs(Number(st.level) + 50) <= 2 * (2 * FULL) / JSON.parse((await canvasData()).plot)[3], st.level);
  assert.equal((await canvasData()).view, JSON.stringify([0, N]));
  await nextCrossing();
  assert.deepEqual(page.errors, []);
});
