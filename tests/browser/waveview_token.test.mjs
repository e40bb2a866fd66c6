// waveview --token-file in a real browser: the page opened once with the
// token in its address lists and draws the recordings, its shared event
// worker and its fetches carrying the cookie; a browser without it is shown
// none of them.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, shutdown, startViewer } from "./viewer.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const bin = path.join(process.env.HOST_BIN_DIR || path.join(here, "..", "..", "build", "bin"), "waveview");
const chromium = process.env.CHROMIUM || "/usr/bin/chromium";
const NAME = "2030-01-01_000000.bin";
const WAIT = { timeout: 90000, polling: 50 };

let dir, profile, viewer, browser, url, tokenFile;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "waveview-token-"));
  profile = fs.mkdtempSync(path.join(os.tmpdir(), "waveview-chromium-"));
  fs.mkdirSync(path.join(dir, "data"));
  const b = Buffer.alloc(4 * 20000);
  for (let i = 0; i < 20000; i++) b.writeInt16LE(Math.round(3000 * Math.sin(i * 0.01)), 4 * i);
  fs.writeFileSync(path.join(dir, "data", NAME), b);
  tokenFile = path.join(dir, "token");
  viewer = spawn(bin, ["--port", "0", "--token-file", tokenFile, path.join(dir, "data")],
    { stdio: ["ignore", "pipe", "inherit"] });
  url = await new Promise((resolve, reject) => {
    let out = "";
    viewer.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/^waveview: serving .* at (http:\/\/\S+)$/m);
      if (m) resolve(m[1].replace(/\/$/, ""));
    });
    viewer.on("exit", (code) => reject(new Error(`waveview ended (${code}): ${out}`)));
  });
  browser = await launchBrowser(profile);
});

after(async () => {
  await shutdown(browser, viewer, [dir, profile]);
});

test("without the token the page shows no recording", async () => {
  const ctx = await browser.createBrowserContext();
  const page = await ctx.newPage();
  await page.goto(url + "/");
  // what the page's scripts would ask is refused, and nothing is listed
  const status = await page.evaluate(async (name) => Promise.all(
    ["/api/recordings", `/api/envelope?name=${name}`, `/api/samples?name=${name}`].map(
      async (u) => (await fetch(u)).status)), NAME);
  assert.deepEqual(status, [401, 401, 401]);
  assert.equal(await page.$(`tr[data-name="${NAME}"]`), null);
  await ctx.close();
});

test("opened once with the token, the page lists and draws the recording", async () => {
  const token = fs.readFileSync(tokenFile, "utf8").trim();
  const page = await browser.newPage();
  page.setDefaultTimeout(90000);
  const res = await page.goto(`${url}/?token=${token}#r=${NAME}`);
  // led back to the page, the token out of its address
  assert.equal(res.status(), 200);
  assert.equal(new URL(res.url()).search, "");
  await page.waitForFunction((name) => document.querySelector(`tr[data-name="${name}"]`), WAIT, NAME);
  await page.waitForFunction((name) => {
    const c = document.querySelector(`section.panel[data-name="${name}"] canvas`);
    return c && +c.dataset.draws >= 1;
  }, WAIT, NAME);
  // the cookie is out of the page's scripts' reach
  assert.equal(await page.evaluate(() => document.cookie), "");
  // and it stays: the page loaded again without the token still lists the recording
  await page.goto(url + "/");
  await page.waitForFunction((name) => document.querySelector(`tr[data-name="${name}"]`), WAIT, NAME);
  await page.close();
});
