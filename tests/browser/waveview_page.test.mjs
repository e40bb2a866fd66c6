// waveview's page in a real browser: headless chromium driven by puppeteer-core
// against a real waveview on a folder of real files that the test writes.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import puppeteer from "puppeteer-core";
import { launchBrowser, shutdown, startViewer } from "./viewer.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const bin = path.join(process.env.HOST_BIN_DIR || path.join(here, "..", "..", "build", "bin"), "waveview");
const chromium = process.env.CHROMIUM || "/usr/bin/chromium";

const LIVE = "2030-01-02_030405.bin";  // grows while the page looks at it
const LIVE2 = "2030-01-02_030405-2.bin";  // grows beside it, quiet throughout
const DONE = "2030-01-01_000000.bin";  // finished, with a loss annotated at LOSS_AT
const DONE_SAMPLES = 200000;
const LOSS_AT = 150000;
const WAIT = { timeout: 90000, polling: 50 };

function samples(n, f) {
  const b = Buffer.alloc(4 * n);
  for (let i = 0; i < n; i++) {
    const [a, c] = f(i);
    b.writeInt16LE(a, 4 * i);
    b.writeInt16LE(c, 4 * i + 2);
  }
  return b;
}

function sidecar(name, rate, complete, losses) {
  return JSON.stringify({
    global: {
      "core:datatype": "ri16_le", "core:version": "1.2.5", "core:num_channels": 2, "core:dataset": name,
      "core:sample_rate": rate, "core:extensions": [{ name: "wavepath", version: "1.0.0", optional: true }],
      "wavepath:stream": "framed", "wavepath:complete": complete,
    },
    captures: [{ "core:sample_start": 0, "core:global_index": 0, "core:datetime": "2030-01-01T00:00:00Z",
      "wavepath:sample_rate": rate }],
    annotations: losses.map(([at, lost, cause]) => ({
      "core:sample_start": at, "core:sample_count": 0, "core:label": "loss",
      "core:comment": `${lost} samples lost (${cause})`, "wavepath:lost": lost, "wavepath:exact": true,
      "wavepath:cause": cause,
    })),
  });
}

let dir, profile, viewer, browser, page, url, grower;
let loud = false;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "waveview-page-"));
  profile = fs.mkdtempSync(path.join(os.tmpdir(), "waveview-chromium-"));
  const done = path.join(dir, DONE);
  fs.writeFileSync(done, samples(DONE_SAMPLES, (i) => [Math.round(3000 * Math.sin(i * 0.01)), -2000]));
  fs.writeFileSync(path.join(dir, DONE.replace(".bin", ".sigmf-meta")),
    sidecar(DONE, 50000, true, [[LOSS_AT, 1234, "count overrun"]]));
  const old = new Date(Date.now() - 3600e3);
  fs.utimesSync(done, old, old);

  // quiet at first, loud once `loud` is set
  const live = path.join(dir, LIVE);
  fs.writeFileSync(live, samples(20000, (i) => [(i % 200) - 100, 50]));
  fs.writeFileSync(path.join(dir, LIVE.replace(".bin", ".sigmf-meta")), sidecar(LIVE, 100000, false, []));
  const live2 = path.join(dir, LIVE2);
  fs.writeFileSync(live2, samples(20000, () => [10, -10]));
  fs.writeFileSync(path.join(dir, LIVE2.replace(".bin", ".sigmf-meta")), sidecar(LIVE2, 100000, false, []));
  grower = setInterval(() => {
    const amp = loud ? 6000 : 100;
    fs.appendFileSync(live, samples(2000, (i) => [Math.round(amp * Math.sin(i * 0.05)), 50]));
    fs.appendFileSync(live2, samples(2000, () => [10, -10]));
  }, 100);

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
  page = await browser.newPage();
  page.setDefaultTimeout(90000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.errors = errors;
  await page.setViewport({ width: 1100, height: 1200, deviceScaleFactor: 1 });
  // how many envelope batches the page has in flight at once, at most
  await page.evaluateOnNewDocument(() => {
    const fetch = window.fetch, seen = window.envelopeBatches = { now: 0, most: 0 };
    window.fetch = (url, ...rest) => {
      if (String(url) !== "/api/envelopes") return fetch(url, ...rest);
      seen.most = Math.max(seen.most, ++seen.now);
      return fetch(url, ...rest).finally(() => seen.now--);
    };
  });
  await page.goto(url);
});

after(async () => {
  clearInterval(grower);
  if (page && process.env.WAVEVIEW_SCREENSHOT) await page.screenshot({ path: process.env.WAVEVIEW_SCREENSHOT, fullPage: true });
  await shutdown(browser, viewer, [dir, profile]);
});

// What a panel's canvas shows: its data attributes, and counts of pixels of
// channel A's colour above the line of code `above`.
function look(name, above) {
  return page.evaluate((name, above) => {
    const c = document.querySelector(`section.panel[data-name="${name}"] canvas`);
    if (!c || !c.dataset.draws) return null;
    const [left, top, pw, ph] = JSON.parse(c.dataset.plot);
    const dpr = c.width / c.clientWidth;
    const yLine = top + (8191 - above) / 16383 * ph;
    const img = c.getContext("2d").getImageData(Math.ceil(left * dpr), Math.ceil(top * dpr),
      Math.floor(pw * dpr), Math.floor((yLine - top) * dpr));
    let blue = 0;
    for (let i = 0; i < img.data.length; i += 4) {
      const [r, g, b] = [img.data[i], img.data[i + 1], img.data[i + 2]];
      if (b > 150 && r < 120 && g < 160) blue++;
    }
    return { samples: +c.dataset.samples, draws: +c.dataset.draws, blue, png: c.toDataURL(),
      losses: JSON.parse(c.dataset.losses), plot: [left, top, pw, ph], view: JSON.parse(c.dataset.view) };
  }, name, above);
}

test("lists a live recording and draws a trace that changes as it grows", async () => {
  await page.waitForFunction((name) => {
    const tr = document.querySelector(`tr[data-name="${name}"]`);
    return tr && tr.classList.contains("live") && tr.querySelector("td.state").textContent === "live";
  }, WAIT, LIVE);
  const row = await page.$eval(`tr[data-name="${LIVE}"]`, (tr) => [...tr.cells].map((td) => td.textContent));
  assert.equal(row[1], LIVE);
  assert.equal(row[4], "100.0 kS/s");
  // a live recording is shown without being asked for
  await page.waitForFunction((name) => {
    const c = document.querySelector(`section.panel[data-name="${name}"] canvas`);
    return c && +c.dataset.draws >= 2;
  }, WAIT, LIVE);
  const quiet = await look(LIVE, 3000);
  assert.equal(quiet.blue, 0, "nothing above code 3000 while the signal is quiet");

  loud = true;
  await page.waitForFunction((name, since) => {
    const c = document.querySelector(`section.panel[data-name="${name}"] canvas`);
    return +c.dataset.samples > since;
  }, WAIT, LIVE, quiet.samples + 10000);
  let now;
  const deadline = Date.now() + 90000;
  do {
    now = await look(LIVE, 3000);
    if (now.blue > 200) break;
    await new Promise((r) => setTimeout(r, 100));
  } while (Date.now() < deadline);
  assert.ok(now.blue > 200, `channel A drawn above code 3000 once it is loud (${now.blue} pixels)`);
  assert.ok(now.samples > quiet.samples && now.draws > quiet.draws);
  assert.notEqual(now.png, quiet.png);
  const info = await page.$eval(`section.panel[data-name="${LIVE}"] .live`, (e) => e.textContent);
  assert.equal(info, "● live");
  assert.deepEqual(page.errors, []);
});

test("asks for all live panels' envelopes in one request, one request at a time", async () => {
  const batches = [];  // what each POST /api/envelopes asked for
  let singles = 0;
  const seen = (req) => {
    const at = new URL(req.url()).pathname;
    if (at === "/api/envelope") singles++;
    if (at === "/api/envelopes") batches.push({ method: req.method(), asked: JSON.parse(req.postData()) });
  };
  page.on("request", seen);
  const draws = () => page.evaluate((names) => names.map((name) =>
    +document.querySelector(`section.panel[data-name="${name}"] canvas`).dataset.draws), [LIVE, LIVE2]);
  const before = await draws();
  const both = (b) => [LIVE, LIVE2].every((name) => b.asked.some((q) => q.name === name));
  let now;
  const deadline = Date.now() + 90000;
  do {
    now = await draws();
    if (batches.some(both) && now.every((d, i) => d > before[i] + 2)) break;
    await new Promise((r) => setTimeout(r, 100));
  } while (Date.now() < deadline);
  page.off("request", seen);
  assert.ok(now.every((d, i) => d > before[i] + 2), `both live panels redrawn (draws ${before} -> ${now})`);
  assert.equal(singles, 0, "no envelope asked for on its own");
  assert.ok(batches.every((b) => b.method === "POST"));
  // each panel with its own width and window: the last second at a known rate
  const width = await page.$eval(`section.panel[data-name="${LIVE2}"] canvas`, (c) => c.clientWidth - 64 - 12);
  const batch = batches.find(both);
  for (const name of [LIVE, LIVE2])
    assert.deepEqual(batch.asked.find((q) => q.name === name), { name, points: width, from: -1 });
  assert.equal(await page.evaluate(() => window.envelopeBatches.most), 1, "one batch in flight at a time");
  assert.deepEqual(page.errors, []);
});

test("marks a loss where it happened", async () => {
  await page.click(`tr[data-name="${DONE}"] input[type=checkbox]`);
  await page.click("input[name=win][value=all]");
  await page.waitForFunction((name, n) => {
    const c = document.querySelector(`section.panel[data-name="${name}"] canvas`);
    return c && +c.dataset.end === n && c.dataset.view === JSON.stringify([0, n]);
  }, WAIT, DONE, DONE_SAMPLES);
  const row = await page.$eval(`tr[data-name="${DONE}"]`, (tr) => [...tr.cells].map((td) => td.textContent));
  assert.deepEqual(row.slice(1), [DONE, "781.3 KiB", "4.00 s", "50.00 kS/s", "1 (1234 samples)", "done"]);

  const v = await look(DONE, 3000);
  const [left, top, pw, ph] = v.plot;
  const x = left + LOSS_AT / DONE_SAMPLES * pw;  // three quarters into the whole file
  assert.equal(v.losses.length, 1);
  assert.equal(v.losses[0].sample, LOSS_AT);
  assert.ok(Math.abs(v.losses[0].x - x) < 0.5, `mark at ${v.losses[0].x}, expected ${x}`);
  // the mark is drawn there, top to bottom, and nowhere near
  const red = await page.evaluate((name, xs, top, ph) => {
    const c = document.querySelector(`section.panel[data-name="${name}"] canvas`);
    const g = c.getContext("2d"), dpr = c.width / c.clientWidth;
    return xs.map((x) => [0.2, 0.5, 0.8].map((f) => {
      const [r, gg, b] = g.getImageData(Math.round(x * dpr), Math.round((top + f * ph) * dpr), 1, 1).data;
      return r > 150 && gg < 70 && b < 70;
    }));
  }, DONE, [x, x - 20, x + 20, left + pw / 4], top, ph);
  assert.deepEqual(red, [[true, true, true], [false, false, false], [false, false, false], [false, false, false]]);
  const info = await page.$eval(`section.panel[data-name="${DONE}"] .info`, (e) => e.textContent);
  assert.match(info, /1 loss in view/);
  assert.deepEqual(page.errors, []);
});

test("shows more panels than one request takes, in several", async () => {
  // 68 finished recordings, all ticked: more than waveview answers in one request
  const names = Array.from({ length: 68 }, (_, k) => `2029-12-31_000000-${k + 2}.bin`);
  for (const [k, name] of names.entries()) fs.writeFileSync(path.join(dir, name), samples(1000, () => [k, -k]));
  const sizes = [];
  const seen = (req) => {
    if (new URL(req.url()).pathname === "/api/envelopes") sizes.push(JSON.parse(req.postData()).length);
  };
  page.on("request", seen);
  await page.waitForFunction((n) => n.every((name) => document.querySelector(`tr[data-name="${name}"]`)), WAIT, names);
  // those new enough to count as live have their panels already
  await page.evaluate((n) => n.forEach((name) => {
    const cb = document.querySelector(`tr[data-name="${name}"] input`);
    if (!cb.checked) cb.click();
  }), names);
  await page.waitForFunction((n) => n.every((name) => {
    const c = document.querySelector(`section.panel[data-name="${name}"] canvas`);
    return c && +c.dataset.draws >= 1 && +c.dataset.end === 1000;
  }), WAIT, names);  page.off("request", seen);
  const notices = await page.evaluate((n) => n.map((name) =>
    document.querySelector(`section.panel[data-name="${name}"] .notice`).textContent).filter((t) => t), names);
  assert.deepEqual(notices, []);
  assert.ok(sizes.length >= 2 && sizes.every((s) => s <= 64), `requests of ${sizes} envelopes`);
  assert.deepEqual(page.errors, []);
});

test("nine tabs on a live recording all keep drawing: they share one event stream", async () => {
  // A browser opens six connections to one host at most: with an event
  // stream held by each tab, six tabs froze and a seventh never loaded.
  const tabs = [];
  try {
    for (let i = 0; i < 9; i++) {
      const t = await browser.newPage();
      t.setDefaultTimeout(90000);
      t.errors = [];
      t.on("pageerror", (e) => t.errors.push(e.message));
      await t.setViewport({ width: 800, height: 600, deviceScaleFactor: 1 });
      await t.goto(url);
      tabs.push(t);
    }
    const draws = (t) => t.evaluate((name) => {
      const c = document.querySelector(`section.panel[data-name="${name}"] canvas`);
      return c ? +c.dataset.draws : 0;
    }, LIVE);
    await Promise.all(tabs.map((t) => t.waitForFunction((name) => {
      const c = document.querySelector(`section.panel[data-name="${name}"] canvas`);
      return c && +c.dataset.draws >= 1;
    }, WAIT, LIVE)));
    const before = await Promise.all(tabs.map(draws));
    // every tab, and the first page too, goes on drawing as the file grows
    await Promise.all([page, ...tabs].map(async (t, i) => {
      const since = i ? before[i - 1] : await draws(page);
      await t.waitForFunction((name, n) =>
        +document.querySelector(`section.panel[data-name="${name}"] canvas`).dataset.draws > n, WAIT, LIVE, since + 3);
    }));
    for (const t of tabs) {
      assert.equal(await t.$eval("#conn", (e) => e.textContent), "connected");
      assert.deepEqual(t.errors, []);
    }
  } finally {
    await Promise.all(tabs.map((t) => t.close()));
  }
  assert.deepEqual(page.errors, []);
});
