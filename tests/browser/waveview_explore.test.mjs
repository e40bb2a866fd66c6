// Exploring a recording in waveview's page, in headless chromium through
// puppeteer-core, against a real waveview on files that the test writes:
// zoom down to single samples, the cursor's readout, the address that keeps
// the view, and a live recording that stays where it was zoomed into.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import puppeteer from "puppeteer-core";
import { launchBrowser, openPage, shutdown, startViewer } from "./viewer.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const bin = path.join(process.env.HOST_BIN_DIR || path.join(here, "..", "..", "build", "bin"), "waveview");
const chromium = process.env.CHROMIUM || "/usr/bin/chromium";

const DONE = "2032-01-01_000000.bin";  // finished: a known pattern, a loss at LOSS_AT
const LIVE = "2032-01-02_000000.bin";  // grows while the page looks at it
const N = 100000;
const RATE = 1000;
const LOSS_AT = 60000, LOST = 2500;
const WAIT = { timeout: 90000, polling: 50 };

// Channel A of sample i: a pattern whose every sample differs from its
// neighbours, so that a value read off the page names its sample.
const codeA = (i) => ((i * 37) % 8000) - 4000;
const codeB = (i) => -((i * 11) % 3000);

function samples(from, n) {
  const b = Buffer.alloc(4 * n);
  for (let k = 0; k < n; k++) {
    b.writeInt16LE(codeA(from + k), 4 * k);
    b.writeInt16LE(codeB(from + k), 4 * k + 2);
  }
  return b;
}

function sidecar(name, complete, loss) {
  const caps = [{ "core:sample_start": 0, "core:global_index": 0, "wavepath:sample_rate": RATE }];
  const anns = [];
  if (loss) {
    caps.push({ "core:sample_start": LOSS_AT, "core:global_index": LOSS_AT + LOST, "wavepath:sample_rate": RATE });
    anns.push({ "core:sample_start": LOSS_AT, "core:sample_count": 0, "core:label": "loss", "wavepath:lost": LOST,
      "wavepath:exact": false, "wavepath:cause": "count overrun" });
  }
  return JSON.stringify({
    global: { "core:datatype": "ri16_le", "core:version": "1.2.5", "core:num_channels": 2, "core:dataset": name,
      "core:sample_rate": RATE, "wavepath:stream": "framed", "wavepath:complete": complete },
    captures: caps, annotations: anns,
  });
}

let dir, profile, viewer, browser, page, url, grower, liveSamples = 0;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "waveview-explore-"));
  profile = fs.mkdtempSync(path.join(os.tmpdir(), "waveview-chromium-"));
  fs.writeFileSync(path.join(dir, DONE), samples(0, N));
  fs.writeFileSync(path.join(dir, DONE.replace(".bin", ".sigmf-meta")), sidecar(DONE, true, true));
  const old = new Date(Date.now() - 3600e3);
  fs.utimesSync(path.join(dir, DONE), old, old);
  fs.writeFileSync(path.join(dir, LIVE), samples(0, 20000));
  fs.writeFileSync(path.join(dir, LIVE.replace(".bin", ".sigmf-meta")), sidecar(LIVE, false, false));
  liveSamples = 20000;
  grower = setInterval(() => {
    fs.appendFileSync(path.join(dir, LIVE), samples(liveSamples, 1000));
    liveSamples += 1000;
  }, 100);

  ({ viewer, url } = await startViewer(["--port", "0", dir]));
  browser = await launchBrowser(profile);
  page = await openPage(browser, 1200, 1400);
  await page.goto(url);
});

after(async () => {
  clearInterval(grower);
  await shutdown(browser, viewer, [dir, profile]);
});

const sel = (name) => `section.panel[data-name="${name}"]`;

// The panel's canvas as the page last drew it, and where it is on the screen
// (scrolled into view).
function look(name) {
  return page.evaluate((s) => {
    const c = document.querySelector(`${s} canvas.wave`);
    if (!c || !c.dataset.draws) return null;
    c.scrollIntoView({ block: "center" });
    const r = c.getBoundingClientRect();
    return { ...c.dataset, view: JSON.parse(c.dataset.view), plot: JSON.parse(c.dataset.plot),
      drawn: c.dataset.drawn ? JSON.parse(c.dataset.drawn) : null, left: r.left, top: r.top };
  }, sel(name));
}

// The screen x of the middle of sample s in the view drawn.
function xOf(v, s) {
  const [left, , pw] = v.plot, [v0, v1] = v.view;
  return v.left + left + (s + 0.5 - v0) / (v1 - v0) * pw;
}

async function drawnView(name, pred, arg, wait = WAIT) {
  await page.waitForFunction((s, pred, arg) => {
    const c = document.querySelector(`${s} canvas.wave`);
    return c && c.dataset.draws && new Function("c", "arg", pred)(c, arg);
  }, wait, sel(name), pred, arg);
  return look(name);
}

// Drags across samples [s0, s1): from the whole file in a few drags, each
// into a thirtieth of the view at most, as a user closes in on a spot.
async function zoomTo(name, s0, s1, trail = []) {
  let v = await look(name);
  for (let k = 0; k < 8; k++) {
    trail.push(v.view);
    const span = v.view[1] - v.view[0], want = Math.max(s1 - s0, span / 30);
    const a = Math.max(v.view[0], Math.min((s0 + s1) / 2 - want / 2, v.view[1] - want));
    const y = v.top + v.plot[1] + v.plot[3] / 2;
    await page.mouse.move(xOf(v, a) - 0.5, y);
    await page.mouse.down();
    await page.mouse.move(xOf(v, a + want) - 0.5, y, { steps: 8 });
    await page.mouse.up();
    v = await drawnView(name, "return c.dataset.view !== arg && c.dataset.following === '0'", JSON.stringify(v.view));
    if (want === s1 - s0) break;
  }
  return drawnView(name, "return +c.dataset.step === 1 || c.dataset.mode === 'envelope'");
}

async function openDone() {
  await page.waitForSelector(`tr[data-name="${DONE}"] input`);
  const on = await page.$eval(`tr[data-name="${DONE}"] input`, (cb) => cb.checked);
  if (!on) await page.click(`tr[data-name="${DONE}"] input`);
  await page.click("input[name=win][value=all]");
  if (await page.$(`${sel(DONE)} button.follow:not([disabled])`)) await page.click(`${sel(DONE)} button.follow`);
  return drawnView(DONE, "return c.dataset.view === JSON.stringify([0, arg])", N);
}

test("drag zooms into a range down to the samples themselves, the wheel zooms around the pointer", async () => {
  await openDone();
  // drag across samples 1000 to 1400 of the whole file
  const trail = [];
  let v = await zoomTo(DONE, 1000, 1400, trail);
  const y = v.top + v.plot[1] + v.plot[3] / 2;
  const first = v.view;
  assert.ok(Math.abs(first[0] - 1000) <= 15 && Math.abs(first[1] - 1400) <= 15, `zoomed to ${first}`);
  // 400 samples on about 1100 pixels: the samples drawn, as the file holds them
  v = await drawnView(DONE, "return c.dataset.mode === 'samples'");
  assert.equal(v.step, "1");
  assert.ok(v.drawn.a.length >= 390 && v.drawn.a.length <= 500, `${v.drawn.a.length} samples drawn`);
  assert.deepEqual(v.drawn.a, v.drawn.a.map((_, k) => codeA(v.drawn.from + k)));
  assert.deepEqual(v.drawn.b, v.drawn.b.map((_, k) => codeB(v.drawn.from + k)));
  assert.ok(v.drawn.from <= Math.ceil(first[0]) && v.drawn.from >= Math.floor(first[0]));

  // the wheel: 0.8 of the span, the sample under the pointer staying put
  const at = Math.round((first[0] + first[1]) / 2);
  const x = Math.round(xOf(v, at));  // the pointer is on whole pixels
  await page.mouse.move(x, y);
  const before = v.view;
  await page.mouse.wheel({ deltaY: -100 });
  v = await drawnView(DONE, "return c.dataset.view !== arg", JSON.stringify(before));
  const [a, b] = v.view, s = before[0] + (x - v.left - v.plot[0]) / v.plot[2] * (before[1] - before[0]);
  assert.ok(Math.abs((b - a) - 0.8 * (before[1] - before[0])) < 1e-6, `span ${b - a}`);
  assert.ok(Math.abs((s - a) / (b - a) - (s - before[0]) / (before[1] - before[0])) < 1e-6, "pointer's sample stays put");

  // back: the wheel's start, then (a double click) the view of each drag before, back to the whole file
  await page.click(`${sel(DONE)} button.back`);
  v = await drawnView(DONE, "return c.dataset.view === arg", JSON.stringify(first));
  assert.ok(trail.length >= 2);
  for (const view of trail.slice(1).reverse()) {
    await page.mouse.click(Math.round(xOf(v, at)), y, { count: 2 });
    v = await drawnView(DONE, "return c.dataset.view === arg", JSON.stringify(view));
  }
  await page.mouse.click(Math.round(xOf(v, at)), y, { count: 2 });
  v = await drawnView(DONE, "return c.dataset.following === '1' && c.dataset.view === arg", JSON.stringify([0, N]));
  assert.equal(v.mode, "envelope");
  assert.deepEqual(page.errors, []);
});

test("the cursor reads the sample under it, its time, and a loss mark", async () => {
  await openDone();
  // a window of 100 samples either side of the loss
  let v = await zoomTo(DONE, LOSS_AT - 100, LOSS_AT + 100);
  const y = v.top + v.plot[1] + v.plot[3] / 2;
  v = await drawnView(DONE, "return c.dataset.mode === 'samples'");
  const readout = () => page.$eval(`${sel(DONE)} .readout`, (e) => ({ ...e.dataset, text: e.textContent }));
  for (const s of [LOSS_AT - 7, LOSS_AT + 13]) {
    await page.mouse.move(xOf(v, s), y);
    const r = await readout();
    assert.equal(+r.sample, s);
    assert.equal(r.a, String(codeA(s)));
    assert.equal(r.b, String(codeB(s)));
    // the stream's time: the samples lost count after the loss
    const t = (s < LOSS_AT ? s : s + LOST) / RATE;
    assert.match(r.text, new RegExp(`t = ${t.toFixed(3).replace(".", "\\.")}\\d* s`));
  }
  // the axis is in the stream's time too: every tick label is in the span's times
  const mark = (await look(DONE)).losses;
  const lossX = JSON.parse(mark)[0].x;
  await page.mouse.move(v.left + lossX, y);
  const r = await readout();
  assert.match(r.loss, /^at least 2500 lost \(count overrun\)$/);
  assert.match(r.text, /loss before sample 60000: at least 2500 lost \(count overrun\)/);
  // in volts
  await page.click("input[name=unit][value=volts]");
  await page.mouse.move(xOf(v, LOSS_AT + 13), y);
  const rv = await readout();
  assert.match(rv.text, new RegExp(`A ${(codeA(LOSS_AT + 13) / 8192).toPrecision(5)} V`));
  await page.click("input[name=unit][value=codes]");
  assert.deepEqual(page.errors, []);
});

// The tick labels of a view as (screen x, sample its time names, time): a
// time after the loss names the sample LOST later in the stream.
function tickSamples(v) {
  return JSON.parse(v.ticks).map(([x, label]) => {
    const t = Number(label), s = Math.round(t * RATE) >= LOSS_AT + LOST ? t * RATE - LOST : t * RATE;
    return { x: v.left + x, s, t };
  });
}

test("a loss's gap takes no room: the axis is broken there, its ticks even on each side, in any window", async () => {
  await openDone();
  for (const [s0, s1] of [[0, N], [LOSS_AT - 3000, LOSS_AT + 3000], [LOSS_AT - 100, LOSS_AT + 100]]) {
    // the last a window mostly made of gap: 0.2 s of samples beside 2.5 s lost
    let v = s0 === 0 ? await look(DONE) : await zoomTo(DONE, s0, s1);
    v = await drawnView(DONE, "return c.dataset.breaks === arg", JSON.stringify([LOSS_AT]));
    const [left, top, pw, ph] = v.plot, [v0, v1] = v.view;
    const xAt = (s) => v.left + left + (s - v0) / (v1 - v0) * pw;
    const ticks = tickSamples(v), breakX = xAt(LOSS_AT);
    // each label where its time's sample is, on the file's samples
    for (const k of ticks) assert.ok(Math.abs(k.x - xAt(k.s)) <= 1, `${k.t} s drawn at ${k.x}, its sample at ${xAt(k.s)}`);
    const sides = [ticks.filter((k) => k.x < breakX), ticks.filter((k) => k.x > breakX)];
    // labels on both sides, one round step for both, evenly spaced on each
    const steps = sides.flatMap((side) => side.slice(1).map((k, i) => +(k.t - side[i].t).toPrecision(6)));
    for (const side of sides) assert.ok(side.length >= 2, `labels ${JSON.stringify(ticks)} in view ${v.view}`);
    const step = Math.min(...steps), mantissa = step / Math.pow(10, Math.floor(Math.log10(step) + 1e-9));
    assert.ok([1, 2, 5].some((m) => Math.abs(mantissa - m) < 1e-6), `step ${step}`);
    for (const d of steps) assert.ok(Math.abs(d / step - Math.round(d / step)) < 1e-6, `steps ${steps}`);
    for (const side of sides) {
      const dx = side.slice(1).map((k, i) => k.x - side[i].x);
      assert.ok(Math.max(...dx) - Math.min(...dx) <= 1, `uneven on one side: ${dx}`);
    }
    // the break drawn: red across the axis's line at the loss
    const red = await page.evaluate((s, x, y) => {
      const c = document.querySelector(`${s} canvas.wave`), dpr = c.width / c.clientWidth;
      const d = c.getContext("2d").getImageData(Math.round((x - 8) * dpr), Math.round((y - 4) * dpr),
        Math.round(16 * dpr), Math.round(8 * dpr)).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i] > 150 && d[i + 1] < 90 && d[i + 2] < 90) n++;
      return n;
    }, sel(DONE), breakX - v.left, top + ph);
    assert.ok(red >= 6, `${red} red pixels at the break`);
  }
  // wavetool plot draws the same file's gap the same way: broken at the loss, which takes no room, each
  // tick label at the sample its time names on an axis of the file's samples (70 to 1180 pixels)
  const svg = execFileSync(path.join(path.dirname(bin), "wavetool"), ["plot", path.join(dir, DONE)], { encoding: "utf8" });
  assert.deepEqual([...svg.matchAll(/<path class="break" data-sample="(\d+)"/g)].map((m) => +m[1]), [LOSS_AT]);
  const labels = [...svg.matchAll(/<text class="xtick" x="([\d.]+)"[^>]*>([\d.]+)<\/text>/g)];
  const sides = [0, 0];
  for (const [, x, label] of labels) {
    const t = Number(label), sample = Math.round(t * RATE) >= LOSS_AT + LOST ? t * RATE - LOST : t * RATE;
    assert.ok(Math.abs(+x - (70 + (1180 - 70) * sample / (N - 1))) <= 0.2, `${label} s at ${x}`);
    sides[sample < LOSS_AT ? 0 : 1]++;
  }
  assert.ok(sides.every((n) => n >= 2), `labels either side of the gap: ${sides}`);
  assert.deepEqual(page.errors, []);
});

test("the address keeps the view: a reload shows it again", async () => {
  await openDone();
  await zoomTo(DONE, 30000, 30500);
  let v = await drawnView(DONE, "return c.dataset.mode === 'samples'");
  await page.click("#ch-b");
  await page.click("input[name=unit][value=volts]");
  const hash = await page.evaluate(() => location.hash);
  const q = new URLSearchParams(hash.slice(1));
  assert.equal(q.get("r"), DONE);
  assert.equal(q.get("ch"), "a");
  assert.equal(q.get("unit"), "volts");
  const want = [Math.floor(v.view[0]), Math.ceil(v.view[1])];
  assert.deepEqual([+q.get("from"), +q.get("to")], want);
  await page.reload();
  v = await drawnView(DONE, "return c.dataset.view === arg", JSON.stringify(want));
  assert.equal(v.mode, "samples");
  assert.equal(await page.$eval("#ch-b", (e) => e.checked), false);
  assert.equal(await page.$eval("input[name=unit][value=volts]", (e) => e.checked), true);
  // the measurements of that view, computed by the viewer
  await page.waitForFunction((s, f) => document.querySelector(`${s} .meas`).dataset.from === String(f), WAIT,
    sel(DONE), want[0]);
  const meas = await page.$eval(`${sel(DONE)} .meas`, (e) => e.textContent);
  assert.match(meas, new RegExp(`${want[1] - want[0]} samples`));
  // channel A repeats every 216 samples: 500 of them hold too few periods for a dominant frequency
  const freq = await page.$eval(`${sel(DONE)} .meas tr:nth-child(2) td:last-child`, (e) => e.textContent);
  assert.equal(freq, "–");
  await page.click("#ch-b");
  await page.click("input[name=unit][value=codes]");
  assert.deepEqual(page.errors, []);
});

test("a spectrum of the view", async () => {
  await openDone();
  await page.click(`${sel(DONE)} .psd-cb`);
  await page.waitForFunction((s, n) => {
    const c = document.querySelector(`${s} canvas.psd`);
    return c && c.dataset.to === String(n) && +c.dataset.segments > 0;
  }, WAIT, sel(DONE), N);
  const note = await page.$eval(`${sel(DONE)} .psd-note`, (e) => e.textContent);
  assert.match(note, /0 dB: a density of 8192\^2 codes\^2 per Hz/);
  assert.match(note, /unbroken runs between losses/);
  await page.click(`${sel(DONE)} .psd-cb`);
  assert.deepEqual(page.errors, []);
});

test("a live recording zoomed into stays put while it grows, and follow brings back the moving window", async () => {
  await page.click("input[name=win][value='1']");
  await page.waitForFunction((s) => {
    const c = document.querySelector(`${s} canvas.wave`);
    return c && +c.dataset.draws >= 1;
  }, WAIT, sel(LIVE));
  // A drag across 300 samples of the moving window. The panels above it
  // may still change height (their measurements arrive), moving this one
  // between the look and the press; a press that missed the plot did nothing,
  // and is made again where the panel now is.
  let v = null;
  for (let attempt = 0; !v; attempt++) {
    const w = await look(LIVE);
    const y = w.top + w.plot[1] + w.plot[3] / 2;
    const lo = Math.ceil(w.view[0]) + 100;
    await page.mouse.move(xOf(w, lo), y);
    await page.mouse.down();
    await page.mouse.move(xOf(w, lo + 300), y, { steps: 8 });
    await page.mouse.up();
    const took = await drawnView(LIVE, "return c.dataset.following === '0'", undefined, { timeout: 5000, polling: 50 })
      .then(() => true, () => false);
    if (took || attempt === 4)
      v = await drawnView(LIVE, "return c.dataset.following === '0' && c.dataset.mode === 'samples'");
  }
  const zoomed = v.view, seen = +v.samples;
  // the file grows by several thousand samples: the view does not move
  await page.waitForFunction((name, n) => {
    const tr = document.querySelector(`tr[data-name="${name}"]`);
    return tr && Number(tr.cells[3].textContent.split(" ")[0]) * 1000 > n;
  }, WAIT, LIVE, seen + 5000);
  v = await look(LIVE);
  assert.deepEqual(v.view, zoomed);
  assert.equal(v.following, "0");
  assert.deepEqual(v.drawn.a, v.drawn.a.map((_, k) => codeA(v.drawn.from + k)));
  // a reload of the address shows the same window of the growing recording
  const kept = JSON.stringify([Math.floor(zoomed[0]), Math.ceil(zoomed[1])]);
  await page.reload();
  v = await drawnView(LIVE, "return c.dataset.view === arg && c.dataset.following === '0'", kept);
  await page.click("input[name=win][value='1']");
  // follow: the last second again, ending at the newest sample
  await page.click(`${sel(LIVE)} button.follow`);
  v = await drawnView(LIVE, "const [a, b] = JSON.parse(c.dataset.view); return c.dataset.following === '1' && b === +c.dataset.end && +c.dataset.end > arg", seen + 5000);
  assert.equal(v.view[1] - v.view[0], RATE);
  assert.deepEqual(page.errors, []);
});
