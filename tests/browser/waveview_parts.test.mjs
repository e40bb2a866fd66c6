// A stream stored in parts, on the page in headless chromium against a real
// waveview: its parts are one line in the list with the others behind a
// toggle, and a part's panel walks to the next part (at its start) and back
// to the one before (at its end) at the same width of view, in the stream's
// time.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { launchBrowser, openPage, shutdown, startViewer } from "./viewer.mjs";

const PARTS = ["2033-02-01_000000", "2033-02-01_000010", "2033-02-01_000020"];
const OTHER = "2033-01-15_000000.bin";
const N = 10000; // samples a part
const RATE = 1000;
const WIDTH = 1000;

function meta(name, k) {
  const g = { "core:datatype": "ri16_le", "core:version": "1.2.5", "core:num_channels": 2, "core:dataset": name + ".bin",
    "core:sample_rate": RATE, "wavepath:stream": "framed", "wavepath:complete": true };
  if (k) Object.assign(g, { "core:collection": PARTS[0], "wavepath:part": k });
  // each part's time goes on from the end of the part before
  const start = k ? (k - 1) * N : 0;
  return JSON.stringify({ global: g, annotations: [],
    captures: [{ "core:sample_start": 0, "core:global_index": start, "wavepath:sample_rate": RATE,
      "wavepath:time": start / RATE, "wavepath:time_source": "samples" }] });
}

let dir, profile, viewer, browser, page, url;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "waveview-parts-"));
  profile = fs.mkdtempSync(path.join(os.tmpdir(), "waveview-chromium-"));
  const streams = [];
  PARTS.forEach((name, i) => {
    const b = Buffer.alloc(4 * N);
    for (let s = 0; s < N; s++) b.writeInt16LE(((s + i * N) % 400) - 200, 4 * s);
    fs.writeFileSync(path.join(dir, name + ".bin"), b);
    const m = meta(name, i + 1);
    fs.writeFileSync(path.join(dir, name + ".sigmf-meta"), m);
    streams.push({ name, hash: crypto.createHash("sha512").update(m).digest("hex") });
  });
  fs.writeFileSync(path.join(dir, PARTS[0] + ".sigmf-collection"),
    JSON.stringify({ collection: { "core:version": "1.2.5", "core:streams": streams } }));
  fs.writeFileSync(path.join(dir, OTHER), Buffer.alloc(4 * N));
  fs.writeFileSync(path.join(dir, OTHER.replace(".bin", ".sigmf-meta")), meta(OTHER.slice(0, -4), 0));
  ({ viewer, url } = await startViewer(["--port", "0", dir]));
  browser = await launchBrowser(profile);
  page = await openPage(browser, 1200, 1000);
  // the first part open at a window of WIDTH samples at its start
  await page.goto(`${url.replace(/\/$/, "")}/#r=${PARTS[0]}.bin&from=0&to=${WIDTH}`);
});

after(async () => {
  await shutdown(browser, viewer, [dir, profile]);
});

const row = (name) => `tr[data-name="${name}.bin"]`;
const panel = (name) => `section.panel[data-name="${name}.bin"]`;
const shown = (name) => page.$eval(row(name), (tr) => tr.offsetParent !== null);

// The panel of `name` alone, with `view` drawn; its envelope's first time.
async function opened(name, view) {
  try {
    await page.waitForFunction((s, v) => {
      const c = document.querySelector(`${s} canvas.wave`);
      return c && c.dataset.view === v && document.querySelectorAll("section.panel").length === 1;
    }, { timeout: 90000, polling: 50 }, panel(name), JSON.stringify(view));
  } catch (e) {
    const now = await page.$$eval("section.panel", (ps) => ps.map((p) => [p.dataset.name,
      p.querySelector("canvas.wave").dataset.view]));
    throw new Error(`${name} at ${JSON.stringify(view)} not shown: ${JSON.stringify(now)} (${page.errors})`);
  }
  return page.evaluate((n) => state.panels.get(n).env.from, name + ".bin");
}

test("a stream's parts are one line, and a part's panel walks to the next and back", async () => {
  await page.waitForSelector(`${row(PARTS[0])} .parts-toggle`);
  await page.waitForSelector(row(OTHER.slice(0, -4)));
  assert.match(await page.$eval(`${row(PARTS[0])} .parts-toggle`, (b) => b.textContent), /stream of 3 parts/);
  assert.deepEqual([await shown(PARTS[1]), await shown(PARTS[2]), await shown(OTHER.slice(0, -4))],
    [false, false, true], "the other parts behind the first");
  await page.click(`${row(PARTS[0])} .parts-toggle`);
  assert.deepEqual([await shown(PARTS[1]), await shown(PARTS[2])], [true, true]);
  await page.click(`${row(PARTS[0])} .parts-toggle`);
  assert.equal(await shown(PARTS[1]), false);

  assert.equal(await opened(PARTS[0], [0, WIDTH]), 0);
  assert.equal(await page.$eval(`${panel(PARTS[0])} .prev-part`, (b) => b.disabled), true, "no part before the first");
  assert.equal(await page.$eval(`${panel(PARTS[0])} .part-of`, (s) => s.textContent), "part 1 of 3");
  // on: each next part at its start, in the stream's time
  await page.click(`${panel(PARTS[0])} .next-part`);
  assert.equal(await opened(PARTS[1], [0, WIDTH]), N / RATE);
  await page.click(`${panel(PARTS[1])} .next-part`);
  assert.equal(await opened(PARTS[2], [0, WIDTH]), 2 * N / RATE);
  assert.equal(await page.$eval(`${panel(PARTS[2])} .next-part`, (b) => b.disabled), true, "no part after the last");
  // back: the part before at its end
  await page.click(`${panel(PARTS[2])} .prev-part`);
  assert.equal(await opened(PARTS[1], [N - WIDTH, N]), (2 * N - WIDTH) / RATE);
  assert.match(await page.evaluate(() => location.hash), new RegExp(`r=${PARTS[1]}\\.bin&from=${N - WIDTH}&to=${N}`));
  assert.deepEqual(page.errors, []);
});
