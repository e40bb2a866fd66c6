// The page's export links and its crossing and loss buttons, in headless
// chromium against a real waveview: the view moves to what /api/find finds,
// and the export link gives the samples in view.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, openPage, shutdown, startViewer } from "./viewer.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const bin = path.join(process.env.HOST_BIN_DIR || path.join(here, "..", "..", "build", "bin"), "waveview");
const chromium = process.env.CHROMIUM || "/usr/bin/chromium";

const NAME = "2033-01-01_000000.bin";
const N = 100000;
const RATE = 1000;
const PULSES = [30000, 70000]; // channel B at 500 for 100 samples from each
const LOSS_AT = 60000;

function samples() {
  const b = Buffer.alloc(4 * N);
  for (let i = 0; i < N; i++) {
    b.writeInt16LE((i * 37) % 200 - 100, 4 * i);
    b.writeInt16LE(PULSES.some((p) => i >= p && i < p + 100) ? 500 : 0, 4 * i + 2);
  }
  return b;
}

let dir, profile, viewer, browser, page, url, data;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "waveview-find-"));
  profile = fs.mkdtempSync(path.join(os.tmpdir(), "waveview-chromium-"));
  data = samples();
  fs.writeFileSync(path.join(dir, NAME), data);
  fs.writeFileSync(path.join(dir, NAME.replace(".bin", ".sigmf-meta")), JSON.stringify({
    global: { "core:datatype": "ri16_le", "core:version": "1.2.5", "core:num_channels": 2, "core:dataset": NAME,
      "core:sample_rate": RATE, "wavepath:stream": "framed", "wavepath:complete": true },
    captures: [{ "core:sample_start": 0, "core:global_index": 0, "wavepath:sample_rate": RATE },
      { "core:sample_start": LOSS_AT, "core:global_index": LOSS_AT + 7, "wavepath:sample_rate": RATE }],
    annotations: [{ "core:sample_start": LOSS_AT, "core:sample_count": 0, "core:label": "loss", "wavepath:lost": 7,
      "wavepath:exact": true, "wavepath:cause": "count overrun" }],
  }));
  ({ viewer, url } = await startViewer(["--port", "0", dir]));
  browser = await launchBrowser(profile);
  page = await openPage(browser, 1200, 1200);
  await page.goto(url);
});

after(async () => {
  await shutdown(browser, viewer, [dir, profile]);
});

const sel = `section.panel[data-name="${NAME}"]`;
const view = () => page.$eval(`${sel} canvas.wave`, (c) => c.dataset.view ? JSON.parse(c.dataset.view) : null);

async function press(button, text) {
  await page.click(`${sel} .${button}`);
  try {
    await page.waitForFunction((s, t) => document.querySelector(`${s} .find-note`).textContent.startsWith(t),
      { timeout: 90000, polling: 50 }, sel, text);
  } catch (e) {
    const note = await page.$eval(`${sel} .find-note`, (n) => n.textContent);
    throw new Error(`after ${button}, the page says '${note}', not '${text}...' (${page.errors})`);
  }
}

test("crossings and losses move the view to them; export gives the samples in view", async () => {
  await page.waitForSelector(`tr[data-name="${NAME}"] input`);
  if (!await page.$eval(`tr[data-name="${NAME}"] input`, (cb) => cb.checked)) await page.click(`tr[data-name="${NAME}"] input`);
  await page.click("input[name=win][value=all]");
  await page.waitForFunction((s, n) => {
    const c = document.querySelector(`${s} canvas.wave`);
    return c && c.dataset.view === JSON.stringify([0, n]);
  }, { timeout: 90000, polling: 50 }, sel, N);
  await page.$eval(`${sel} .find-level`, (e) => { e.value = "100"; });
  await page.select(`${sel} .find-ch`, "b");
  // from the middle of the whole file: the pulse after it, then back to the one before
  // its time counts the 7 samples lost before it
  await press("find-next", `crossing at sample ${PULSES[1]} (70.007000000 s)`);
  await press("find-prev", `crossing at sample ${PULSES[0]} `);
  const v = await view();
  assert.ok(v[0] <= PULSES[0] && PULSES[0] < v[1], JSON.stringify(v));
  await press("loss-next", `loss at sample ${LOSS_AT}: 7 lost (count overrun)`);
  await page.$eval(`${sel} .find-side`, (e) => { e.value = "below"; });
  await press("find-next", `crossing at sample ${PULSES[1] + 100} `);
  await press("find-next", "none after");
  // the export link of the view as drawn now: its samples, byte for byte
  const shown = await view();
  const href = await page.$eval(`${sel} .export-sigmf`, (a) => { a.onclick(); return a.href; });
  const q = new URL(href).searchParams;
  assert.equal(q.get("name"), NAME);
  const from = Number(q.get("from")), to = Number(q.get("to"));
  assert.ok(from <= Math.ceil(shown[0]) && to >= Math.floor(shown[1]) && from < to, `${href} ${shown}`);
  const tar = Buffer.from(await (await fetch(href)).arrayBuffer());
  const metaSize = parseInt(tar.subarray(124, 135).toString(), 8);
  const meta = JSON.parse(tar.subarray(512, 512 + metaSize).toString());
  assert.deepEqual(meta.global["wavepath:source_range"], { from, to });
  const dataHeader = 512 + Math.ceil(metaSize / 512) * 512;
  const dataSize = parseInt(tar.subarray(dataHeader + 124, dataHeader + 135).toString(), 8);
  assert.equal(dataSize, 4 * (to - from));
  assert.ok(tar.subarray(dataHeader + 512, dataHeader + 512 + dataSize).equals(data.subarray(4 * from, 4 * to)));
  assert.deepEqual(page.errors, []);
});
