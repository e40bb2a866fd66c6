// waveview's page on numbers no stream holds: a live recording whose sidecar
// puts its samples 3e15 s after its start (every page opens a live
// recording's panel by itself), and a shared address whose range lies
// 1e16 samples past the end of its file. Each page draws its panel, with a
// bounded number of ticks, and stays responsive. Headless chromium through
// puppeteer-core against a real waveview on files the test writes.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import puppeteer from "puppeteer-core";
import { launchBrowser, openPage, shutdown, startViewer } from "./viewer.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const bin = path.join(process.env.HOST_BIN_DIR || path.join(here, "..", "..", "build", "bin"), "waveview");
const chromium = process.env.CHROMIUM || "/usr/bin/chromium";

const FAR = "2030-02-02_020202.bin";   // live; from its sample 10000 on, FAR_TIME s after its start
const DONE = "2030-02-01_010101.bin";  // finished; a link names a range far past its end
const DONE_SAMPLES = 50000;
const LOWEST_RATE = 125e6 / 131071;    // a board's lowest rate: the longest time per sample
// Where a double's step is 0.5 s: a second's view always spans more than one
// step, so the panel's axis is in seconds, while a tenth of a second added to
// a time there changes nothing (a tick loop that adds its step never ends,
// as at the 1.9e16 s that a loss of 1.8e19 samples once gave).
const FAR_TIME = 3e15;
// Deadlines only bound a hang: a busy machine may take long to draw, and a page
// that loops for ever never draws at all.
const WAIT = { timeout: 60000, polling: 100 };

function samples(n, f) {
  const b = Buffer.alloc(4 * n);
  for (let i = 0; i < n; i++) {
    const [a, c] = f(i);
    b.writeInt16LE(a, 4 * i);
    b.writeInt16LE(c, 4 * i + 2);
  }
  return b;
}

function sidecar(name, rate, complete, captures) {
  return JSON.stringify({
    global: {
      "core:datatype": "ri16_le", "core:version": "1.2.5", "core:num_channels": 2, "core:dataset": name,
      "core:sample_rate": rate, "core:extensions": [{ name: "wavepath", version: "1.0.0", optional: true }],
      "wavepath:stream": "framed", "wavepath:complete": complete,
    },
    captures, annotations: [],
  });
}

let dir, profile, viewer, browser, url, grower;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "waveview-hostile-"));
  profile = fs.mkdtempSync(path.join(os.tmpdir(), "waveview-chromium-"));
  fs.writeFileSync(path.join(dir, DONE), samples(DONE_SAMPLES, (i) => [Math.round(3000 * Math.sin(i * 0.01)), 100]));
  fs.writeFileSync(path.join(dir, DONE.replace(".bin", ".sigmf-meta")), sidecar(DONE, 50000, true,
    [{ "core:sample_start": 0, "core:global_index": 0, "wavepath:sample_rate": 50000 }]));
  const old = new Date(Date.now() - 3600e3);
  fs.utimesSync(path.join(dir, DONE), old, old);

  const far = path.join(dir, FAR);
  fs.writeFileSync(far, samples(12000, (i) => [(i % 100) * 20, -300]));
  fs.writeFileSync(path.join(dir, FAR.replace(".bin", ".sigmf-meta")), sidecar(FAR, LOWEST_RATE, false, [
    { "core:sample_start": 0, "core:global_index": 0, "wavepath:sample_rate": LOWEST_RATE },
    // the furthest stream index a receiver takes, and a time as far as a reader takes one
    { "core:sample_start": 10000, "core:global_index": 2 ** 53, "wavepath:sample_rate": LOWEST_RATE,
      "wavepath:time": FAR_TIME, "wavepath:time_source": "samples" },
  ]));
  grower = setInterval(() => fs.appendFileSync(far, samples(200, (i) => [(i % 100) * 20, -300])), 100);

  ({ viewer, url } = await startViewer(["--port", "0", dir]));
  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    userDataDir: profile,
    protocolTimeout: 120000,
    timeout: 120000,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
});

after(async () => {
  clearInterval(grower);
  await shutdown(browser, viewer, [dir, profile]);
});

// A page at `address`, counting the texts its canvases draw: the tick labels
// among them.
async function open(address) {
  const page = await openPage(browser, 1100, 900);
  await page.evaluateOnNewDocument(() => {
    const fill = CanvasRenderingContext2D.prototype.fillText;
    window.textsDrawn = 0;
    CanvasRenderingContext2D.prototype.fillText = function (...a) {
      window.textsDrawn++;
      return fill.apply(this, a);
    };
  });
  await page.goto(address);
  return page;
}

// The panel of `name` once drawn: its canvas's data, the texts drawn so far,
// and the panel's range as it reads.
function drawn(page, name) {
  return page.waitForFunction((name) => {
    const c = document.querySelector(`section.panel[data-name="${name}"] canvas.wave`);
    if (!c || !(Number(c.dataset.draws) >= 1)) return null;
    return { ...c.dataset, texts: window.textsDrawn,
      range: c.closest("section").querySelector(".range").textContent };
  }, WAIT, name).then((h) => h.jsonValue());
}

test("a live recording 3e15 s long: its panel opens by itself and is drawn, with a bounded number of ticks", async () => {
  const page = await open(url);
  try {
    const d = await drawn(page, FAR);
    assert.ok(Number(d.xticks) >= 1 && Number(d.xticks) <= 10, `x ticks: ${d.xticks}`);
    // every text of every draw: a few per tick and per axis, never a loop's worth
    assert.ok(d.texts / Number(d.draws) < 100, `${d.texts} texts in ${d.draws} draws`);
    // it goes on drawing as the file grows, and answers
    await page.waitForFunction((name, n) => {
      const c = document.querySelector(`section.panel[data-name="${name}"] canvas.wave`);
      return c && Number(c.dataset.draws) > n;
    }, WAIT, FAR, Number(d.draws));
    assert.equal(await page.evaluate(() => 1 + 1), 2);
    const later = await drawn(page, FAR);
    assert.ok(later.texts / Number(later.draws) < 100, `${later.texts} texts in ${later.draws} draws`);
    assert.match(later.range, /s · samples \d+ – \d+$/);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
  }
});

test("a link to a range 1e16 samples past the file's end: the view is the file's end, drawn", async () => {
  const page = await open(`${new URL("/", url)}#r=${DONE}&from=10000000000000000&to=10000000000000002`);
  try {
    const d = await drawn(page, DONE);
    await page.waitForFunction((name, n) => {
      const c = document.querySelector(`section.panel[data-name="${name}"] canvas.wave`);
      const [v0, v1] = JSON.parse(c.dataset.view);
      return v1 <= n && v0 >= 0 && Number(c.dataset.count) > 0;
    }, WAIT, DONE, DONE_SAMPLES);
    const last = await drawn(page, DONE);
    assert.deepEqual(JSON.parse(last.view), [DONE_SAMPLES - 2, DONE_SAMPLES]);
    assert.ok(Number(last.xticks) >= 1 && Number(last.xticks) <= 10, `x ticks: ${last.xticks}`);
    assert.ok(last.texts / Number(last.draws) < 100, `${last.texts} texts in ${last.draws} draws (first: ${d.draws})`);
    // the address says what is shown
    const hash = await page.evaluate(() => location.hash);
    assert.match(hash, new RegExp(`from=${DONE_SAMPLES - 2}&to=${DONE_SAMPLES}`));
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
  }
});
