// The page's disk line in a real browser: free space, a recording being
// written with its rate and the time until the disk is full, the retention
// policy's time, and nothing written once the recording stops growing.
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
const WAIT = { timeout: 90000, polling: 100 };

let dir, profile, viewer, browser, url;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "waveview-status-"));
  profile = fs.mkdtempSync(path.join(os.tmpdir(), "waveview-chromium-"));
  fs.writeFileSync(path.join(dir, NAME), Buffer.alloc(4 * 1000));
  viewer = spawn(bin, ["--port", "0", "--retention", "--keep-size 0", dir], { stdio: ["ignore", "pipe", "inherit"] });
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

test("the disk line follows a recording being written, and its end", async () => {
  const page = await browser.newPage();
  page.setDefaultTimeout(90000);
  await page.goto(url + "/");
  // the recording grows until the page has shown it being written
  const grow = setInterval(() => fs.appendFileSync(path.join(dir, NAME), Buffer.alloc(4 * 4096)), 100);
  let text;
  try {
    await page.waitForFunction((name) => /writing [\d.]+ [KMG]?i?B\/s: full in \d/.test(
      document.querySelector("#disk").textContent) && document.querySelector("#disk").textContent.includes(
      "streaming now: " + name), WAIT, NAME);
    text = await page.$eval("#disk", (e) => e.textContent);
  } finally {
    clearInterval(grow);
  }
  assert.match(text, /^Disk: [\d.]+ [KMGT]?i?B free of [\d.]+ [KMGT]?i?B · /);
  assert.match(text, /retention \(--keep-size 0\) deletes now \(--keep-size\)/);
  // once it stops: no rate, and nothing streaming
  await page.waitForFunction(() => document.querySelector("#disk").textContent.includes(
    "nothing is being written"), WAIT);
  text = await page.$eval("#disk", (e) => e.textContent);
  assert.match(text, /streaming now: none$/);
  assert.doesNotMatch(text, /full in/);
  await page.close();
});
