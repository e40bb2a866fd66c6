// Capture files in the page, in headless chromium against a real waveview:
// shotgrab's records with their description drawn with the trigger at time
// 0, each record's samples under the cursor as the file holds them, the
// samples the acquisition did not write shown as such, and capture files
// that cannot be drawn listed with what is missing; and recordings by the
// wall clock: the axis labelled in UTC, a typed moment opened at its sample,
// the listing filtered by day.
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

// NumDat 5000 and TrgDelay 1000: samples 0..1000 from the trigger on, and
// 1001..4999 a lap of the ring earlier, 15383..11385 samples before it.
const RING = 16384, NUMDAT = 5000, DELAY = 1000, RECORDS = 3, RATE = 125e6 / 8;
const POST = DELAY + 1;
const WRITTEN_FROM = [POST, 3000, null]; // record 1: 1001..2999 not written; record 2: not said
const timeOf = (j) => (j <= DELAY ? j : j - RING);
const codeA = (k, j) => ((k * 131 + j * 7) % 16000) - 8000;
const codeB = (k, j) => ((j * 3 + k * 17) % 2000) - 1000;

function records() {
  const rec = 4 * NUMDAT + 12, b = Buffer.alloc(RECORDS * rec);
  for (let k = 0; k < RECORDS; k++) {
    b.writeBigUInt64LE(BigInt(1000000 + k * 5000), k * rec);
    for (let j = 0; j < NUMDAT; j++) {
      b.writeInt16LE(codeA(k, j), k * rec + 8 + 4 * j);
      b.writeInt16LE(codeB(k, j), k * rec + 8 + 4 * j + 2);
    }
    b.writeUInt32LE(0xffffffff, k * rec + 8 + 4 * NUMDAT);
  }
  return b;
}

function description(numdat, count) {
  return JSON.stringify({
    global: { "core:datatype": "ri16_le", "core:num_channels": 2, "core:version": "1.2.5", "core:sample_rate": RATE,
      "core:trailing_bytes": 4, "core:extensions": [{ name: "wavepath", version: "1.0.0", optional: true }],
      "wavepath:NumDat": numdat, "wavepath:Dec": 8, "wavepath:TrgDelay": DELAY, "wavepath:TrgSrc": 1 },
    captures: Array.from({ length: count }, (_, k) => ({
      "core:sample_start": k * numdat, "core:header_bytes": k ? 12 : 8, "wavepath:board_clock": 1000000 + k * 5000,
      "core:datetime": `2026-12-15T14:02:1${k}.000000Z`,
      ...(WRITTEN_FROM[k] != null ? { "wavepath:written_from": WRITTEN_FROM[k] } : {}),
    })),
    annotations: [],
  });
}

// Two recordings of 20 s at 1 kHz, a day apart.
const REC_N = 20000, REC_RATE = 1000;
const RECORDINGS = [["2026-12-15_140200.bin", "2026-12-15T14:02:00.000000Z"],
  ["2026-12-14_100000.bin", "2026-12-14T10:00:00.000000Z"]];

let dir, profile, viewer, browser, page;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "waveview-captures-"));
  profile = fs.mkdtempSync(path.join(os.tmpdir(), "waveview-chromium-"));
  fs.writeFileSync(path.join(dir, "caps.bin"), records());
  fs.writeFileSync(path.join(dir, "caps.sigmf-meta"), description(NUMDAT, RECORDS));
  fs.writeFileSync(path.join(dir, "lone.bin"), records().subarray(0, 4 * NUMDAT + 12));
  fs.writeFileSync(path.join(dir, "short.bin"), records().subarray(0, 100));
  fs.writeFileSync(path.join(dir, "short.sigmf-meta"), description(NUMDAT, RECORDS));
  fs.writeFileSync(path.join(dir, "gone.sigmf-meta"), description(NUMDAT, 1));
  fs.writeFileSync(path.join(dir, "other.bin"), Buffer.alloc(64));
  fs.writeFileSync(path.join(dir, "other.sigmf-meta"), JSON.stringify({ global: {}, captures: [], annotations: [] }));
  fs.symlinkSync(path.join(dir, "caps.bin"), path.join(dir, "link.bin"));
  for (const [name, start] of RECORDINGS) {
    fs.writeFileSync(path.join(dir, name), Buffer.alloc(4 * REC_N));
    fs.writeFileSync(path.join(dir, name.replace(".bin", ".sigmf-meta")), JSON.stringify({
      global: { "core:datatype": "ri16_le", "core:version": "1.2.5", "core:num_channels": 2,
        "core:sample_rate": REC_RATE, "wavepath:stream": "framed", "wavepath:complete": true },
      captures: [{ "core:sample_start": 0, "core:global_index": 0, "core:datetime": start }],
      annotations: [],
    }));
  }
  const started = await startViewer(["--port", "0", dir]);
  viewer = started.viewer;
  const url = started.url;
  browser = await launchBrowser(profile);
  page = await openPage(browser, 1200, 1200);
  await page.goto(url);
});

after(async () => {
  await shutdown(browser, viewer, [dir, profile]);
});

// The readout's rows: record, sample, time from the trigger, and the codes.
const rows = () => page.$$eval("#cap-readout tr", (trs) => trs.map((tr) => ({
  record: Number(tr.dataset.record), sample: Number(tr.dataset.sample), t: Number(tr.dataset.t),
  a: tr.querySelector("td.a") ? Number(tr.querySelector("td.a").dataset.code) : null,
  b: tr.querySelector("td.b") ? Number(tr.querySelector("td.b").dataset.code) : null,
  unwritten: !!tr.querySelector("td.unwritten"),
})));

function unwritten(k, j) { return WRITTEN_FROM[k] != null && j >= POST && j < WRITTEN_FROM[k]; }

// Every record shown, at the sample whose time from the trigger is `t`.
function assertAt(got, t, shown) {
  const j = [...Array(NUMDAT).keys()].find((x) => timeOf(x) === t);
  assert.deepEqual(got.map((r) => r.record), [...shown].reverse());
  for (const r of got) {
    assert.equal(r.sample, j, `record ${r.record} at ${t}`);
    assert.equal(r.t, t);
    if (unwritten(r.record, j)) assert.ok(r.unwritten && r.a === null, `record ${r.record} sample ${j}`);
    else assert.deepEqual([r.a, r.b, r.unwritten], [codeA(r.record, j), codeB(r.record, j), false]);
  }
}

async function cursorAt(t) {
  await page.$eval("#cap-cursor", (e, v) => { e.value = String(v); e.dispatchEvent(new Event("input")); }, t);
  await page.waitForFunction((v) => {
    const tr = document.querySelector("#cap-readout tr");
    return tr && tr.dataset.t === String(v);
  }, { polling: 50 }, t);
}

test("capture files are listed; those that cannot be drawn say what is missing", async () => {
  await page.waitForSelector('#caps tr[data-name="caps.bin"]');
  const listed = await page.$$eval("#caps tr", (trs) => Object.fromEntries(trs.map((tr) =>
    [tr.dataset.name, [tr.cells[6].textContent, !!tr.querySelector("button.cap-show")]])));
  assert.deepEqual(Object.keys(listed).sort(), ["caps.bin", "gone.sigmf-meta", "lone.bin", "other.bin", "short.bin"]);
  assert.deepEqual(listed["caps.bin"], ["described", true]);
  const why = {
    "lone.bin": "no description lone.sigmf-meta beside it",
    "short.bin": "short.bin holds 100 bytes, not the 60036 of the 3 records of NumDat 5000",
    "gone.sigmf-meta": "the records gone.bin are missing",
    "other.bin": "other.sigmf-meta does not describe capture records",
  };
  for (const [name, text] of Object.entries(why)) {
    assert.ok(listed[name][0].startsWith(text), `${name}: ${listed[name][0]}`);
    assert.equal(listed[name][1], false);
  }
});

test("a capture is drawn with the trigger at 0 and each record's values under the cursor are the file's", async () => {
  await page.click('#caps tr[data-name="caps.bin"] button.cap-show');
  await page.waitForFunction((n) => document.querySelectorAll("#cap-readout tr").length === n, { polling: 50 }, RECORDS);
  const all = [0, 1, 2];
  // the cursor starts on the trigger: sample 0 of each record
  assertAt(await rows(), 0, all);
  // the last one far from the trigger, so that the cursor does not hide its line
  for (const t of [1, DELAY, timeOf(NUMDAT - 1), timeOf(3000), timeOf(2999), timeOf(POST)]) {
    await cursorAt(t);
    assertAt(await rows(), t, all);
  }
  // the trigger line is where time 0 is, and the mouse there reads the trigger's samples
  const c = await page.$eval("#cap-canvas", (e) => {
    e.scrollIntoView();
    const r = e.getBoundingClientRect();
    return { left: r.left, top: r.top, ...e.dataset };
  });
  const n = Number(c.samples), x0 = Number(c.x0), x1 = Number(c.x1);
  assert.equal(n, NUMDAT);
  assert.equal(Number(c.triggerRank), NUMDAT - POST); // the samples before the trigger come first
  const x = x0 + Number(c.triggerRank) / (n - 1) * (x1 - x0);
  const red = await page.$eval("#cap-canvas", (e, px) => {
    const d = e.getContext("2d").getImageData(Math.round(px), 19, 1, 1).data;
    return [d[0], d[1], d[2]];
  }, x);
  assert.ok(red[0] > 150 && red[1] < 100 && red[2] < 100, `the trigger line at x ${x}: ${red}`);
  await page.mouse.move(c.left + x, c.top + 100);
  await page.waitForFunction((t) => {
    const tr = document.querySelector("#cap-readout tr");
    return tr && tr.dataset.t !== String(t);
  }, { polling: 50 }, timeOf(POST));
  const got = await rows();
  // within a pixel of the trigger, on either side of the jump in time there
  const rank = (j) => (j <= DELAY ? NUMDAT - POST + j : j - POST);
  assert.ok(Math.abs(rank(got[0].sample) - Number(c.triggerRank)) <= Math.ceil(n / (x1 - x0)), JSON.stringify(got[0]));
  assertAt(got, got[0].t, all);
  // each record's measurements, over the samples written
  const meas = await page.$$eval("#cap-meas tbody tr", (trs) => trs.map((tr) =>
    [Number(tr.dataset.record), tr.dataset.ch, JSON.parse(tr.dataset.values)]));
  assert.equal(meas.length, 2 * RECORDS);
  for (const [k, key, m] of meas) {
    const v = [...Array(NUMDAT).keys()].filter((j) => !unwritten(k, j)).map((j) => (key === "a" ? codeA : codeB)(k, j));
    const mean = v.reduce((x, y) => x + y, 0) / v.length, rms = Math.sqrt(v.reduce((x, y) => x + y * y, 0) / v.length);
    assert.deepEqual([m.min, m.max, m.n], [Math.min(...v), Math.max(...v), v.length], `record ${k} ${key}`);
    assert.ok(Math.abs(m.mean - mean) < 1e-9 && Math.abs(m.rms - rms) < 1e-9, `record ${k} ${key}`);
  }
  // one record picked: that one alone
  await page.select("#cap-record", "1");
  await page.waitForFunction(() => document.querySelectorAll("#cap-readout tr").length === 1 &&
    document.querySelector("#cap-readout tr").dataset.record === "1", { polling: 50 });
  await cursorAt(timeOf(2000));
  assertAt(await rows(), timeOf(2000), [1]);
  // its spectrum (its values are checked against scipy in e2e/test_captures.py)
  await page.click("#cap-psd");
  await page.waitForFunction(() => /^record 1: \d+ segments of 1024 samples/.test(
    document.querySelector("#cap-psd-note").textContent), { polling: 50 });
  assert.equal(await page.$eval("#cap-spectrum", (e) => e.style.display), "block");
  assert.deepEqual(page.errors, []);
});

test("a typed moment opens the recording that holds it at its sample; the axis in UTC; a day's recordings", async () => {
  const [name] = RECORDINGS[0];
  await page.waitForSelector(`#recs tr[data-name="${name}"]`);
  await page.click("input[name=clock][value=utc]");
  await page.$eval("#goto", (e) => { e.value = "2026-12-15 14:02:10"; });
  await page.click("#goto-open");
  await page.waitForFunction((n) => document.querySelector("#goto-note").dataset.name === n, { polling: 50 }, name);
  assert.equal(await page.$eval("#goto-note", (e) => e.dataset.sample), "10000");
  // the panel of that recording, its view around the sample
  await page.waitForFunction((n) => {
    const p = state.panels.get(n);
    return p && p.shown && p.shown[0] <= 10000 && 10000 < p.shown[1];
  }, { polling: 50 }, name);
  const shown = await page.evaluate((n) => state.panels.get(n).shown, name);
  assert.ok(Math.abs((shown[0] + shown[1]) / 2 - 10000) <= 1, JSON.stringify(shown));
  // ticks named by the wall clock once the segments' datetimes are in
  await page.waitForFunction((n) => {
    const a = timeAxis(state.panels.get(n), 0, 20000, 8);
    return a && a.ticks.length && a.ticks[0][1].startsWith("2026-12-15 ");
  }, { polling: 50 }, name);
  const ticks = await page.evaluate((n) => timeAxis(state.panels.get(n), 0, 20000, 8).ticks, name);
  assert.deepEqual(ticks.slice(0, 3), [[0, "2026-12-15 14:02:00"], [5000, "14:02:05"], [10000, "14:02:10"]]);
  await page.click("input[name=clock][value=stream]");
  assert.equal(await page.evaluate((n) => timeAxis(state.panels.get(n), 0, 20000, 8).ticks[1][1], name), "5");
  // a day's recordings alone
  await page.$eval("#day-filter", (e) => { e.value = "2026-12-14"; e.dispatchEvent(new Event("input")); });
  const visible = await page.$$eval("#recs tr", (trs) => trs.filter((tr) => !tr.hidden).map((tr) => tr.dataset.name));
  assert.deepEqual(visible, [RECORDINGS[1][0]]);
  assert.deepEqual(page.errors, []);
});
