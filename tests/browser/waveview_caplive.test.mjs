// Capture files listed live, in headless chromium against a real waveview:
// a capture file written into the folder after the page loaded, then grown
// by a record, then left without its description, shows each time in the
// page's listing without a reload; and a burst of files does not turn into a
// burst of listings fetched.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { launchBrowser, shutdown, startViewer } from "./viewer.mjs";

const NUMDAT = 500, DELAY = 100, RATE = 125e6 / 8;

function records(count) {
  const rec = 4 * NUMDAT + 12, b = Buffer.alloc(count * rec);
  for (let k = 0; k < count; k++) {
    b.writeBigUInt64LE(BigInt(1000000 + k * 5000), k * rec);
    for (let j = 0; j < NUMDAT; j++) b.writeInt16LE(((k * 131 + j * 7) % 16000) - 8000, k * rec + 8 + 4 * j);
    b.writeUInt32LE(0xffffffff, k * rec + 8 + 4 * NUMDAT);
  }
  return b;
}

function description(count) {
  return JSON.stringify({
    global: { "core:datatype": "ri16_le", "core:num_channels": 2, "core:version": "1.2.5", "core:sample_rate": RATE,
      "core:trailing_bytes": 4, "core:extensions": [{ name: "wavepath", version: "1.0.0", optional: true }],
      "wavepath:NumDat": NUMDAT, "wavepath:Dec": 8, "wavepath:TrgDelay": DELAY, "wavepath:TrgSrc": 1 },
    captures: Array.from({ length: count }, (_, k) => ({
      "core:sample_start": k * NUMDAT, "core:header_bytes": k ? 12 : 8, "wavepath:board_clock": 1000000 + k * 5000,
      "core:datetime": `2026-12-15T14:02:1${k}.000000Z`,
    })),
    annotations: [],
  });
}

// Written whole under another name and renamed into place, as a writer that
// means it to be read whole does.
function put(dir, name, data) {
  fs.writeFileSync(path.join(dir, `.${name}.part`), data);
  fs.renameSync(path.join(dir, `.${name}.part`), path.join(dir, name));
}

let dir, profile, viewer, browser, page;
const fetched = [];

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "waveview-caplive-"));
  profile = fs.mkdtempSync(path.join(os.tmpdir(), "waveview-chromium-"));
  let url;
  ({ viewer, url } = await startViewer(["--port", "0", dir]));
  browser = await launchBrowser(profile);
  page = await browser.newPage();
  page.setDefaultTimeout(90000);
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(e.message));
  page.on("request", (r) => { if (new URL(r.url()).pathname === "/api/captures") fetched.push(Date.now()); });
  await page.goto(url);
  await page.waitForFunction(() => document.querySelector("#caps-empty") &&
    document.querySelector("#caps-empty").style.display === "" && document.querySelector("#conn").textContent === "connected",
  { timeout: 90000, polling: 50 });
});

after(async () => {
  await shutdown(browser, viewer, [dir, profile]);
});

// The listing's row of `name` as its cells' texts (show, name, records,
// NumDat, rate, first record, state), once it has `records` records and is
// described or not; records null: the row is there.
async function row(name, records, described, what) {
  try {
    await page.waitForFunction((n, k, d) => {
      const tr = document.querySelector(`#caps tr[data-name="${n}"]`);
      if (!tr) return false;
      const cells = [...tr.children].map((td) => td.textContent);
      return k === null || (cells[2] === String(k) && (cells[6] === "described") === d && cells[6] !== "");
    }, { timeout: 60000, polling: 100 }, name, records, described);
  } catch (e) {
    const rows = await page.$$eval("#caps tr", (t) => t.map((tr) => [...tr.children].map((td) => td.textContent)));
    throw new Error(`${what}: the listing shows ${JSON.stringify(rows)} (${page.errors})`);
  }
  return page.$eval(`#caps tr[data-name="${name}"]`, (tr) => [...tr.children].map((td) => td.textContent));
}

test("a capture file written, grown and left without its description shows each time without a reload", async () => {
  const loads = await page.evaluate(() => performance.getEntriesByType("navigation").length);
  put(dir, "shots.bin", records(1));
  put(dir, "shots.sigmf-meta", description(1));
  let cells = await row("shots.bin", 1, true, "a new capture file");
  assert.equal(cells[1], "shots.bin");
  assert.equal(cells[3], String(NUMDAT));
  assert.ok(await page.$("#caps tr[data-name='shots.bin'] button.cap-show"), "a described file can be shown");
  assert.equal(await page.$eval("#caps-empty", (e) => e.style.display), "none");

  // one record more: the records first, then the description that counts them
  put(dir, "shots.bin", records(3));
  put(dir, "shots.sigmf-meta", description(3));
  cells = await row("shots.bin", 3, true, "a grown capture file");

  fs.unlinkSync(path.join(dir, "shots.sigmf-meta"));
  cells = await row("shots.bin", "", false, "a description deleted");
  assert.equal(await page.$("#caps tr[data-name='shots.bin'] button.cap-show"), null);
  assert.equal(await page.evaluate(() => performance.getEntriesByType("navigation").length), loads, "no reload");
  assert.deepEqual(page.errors, []);
});

test("a burst of files is one listing fetched a second at most", async () => {
  await new Promise((r) => setTimeout(r, 1500));
  const start = Date.now(), before = fetched.length;
  for (let i = 0; i < 300; i++) fs.writeFileSync(path.join(dir, `junk${i}.bin`), Buffer.alloc(64));
  await row("junk299.bin", null, false, "the last of a burst");
  const seconds = (Date.now() - start) / 1000;
  const n = fetched.length - before;
  assert.ok(n >= 1 && n <= Math.ceil(seconds) + 1, `${n} listings fetched in ${seconds} s`);
  assert.deepEqual(page.errors, []);
});
