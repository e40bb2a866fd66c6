// What the page tests share: the viewer under test, started on a free port,
// and headless Chromium.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import puppeteer from "puppeteer-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const bin = path.join(process.env.HOST_BIN_DIR || path.join(here, "..", "..", "build", "bin"), "waveview");
export const chromium = process.env.CHROMIUM || "/usr/bin/chromium";

// waveview with `args`, once it says where it serves: { viewer, url }.
export async function startViewer(args) {
  const viewer = spawn(bin, args, { stdio: ["ignore", "pipe", "inherit"] });
  const url = await new Promise((resolve, reject) => {
    let out = "";
    viewer.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/^waveview: serving .* at (http:\/\/\S+)$/m);
      if (m) resolve(m[1]);
    });
    viewer.on("exit", (code) => reject(new Error(`waveview ended (${code}): ${out}`)));
  });
  return { viewer, url };
}

// Headless Chromium with its profile in `profile`; deadlines only bound a hang.
export function launchBrowser(profile) {
  return puppeteer.launch({
    executablePath: chromium, headless: true, userDataDir: profile, protocolTimeout: 120000, timeout: 120000,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
}

// A page of `browser` in a window of `width` x `height`, its uncaught errors
// collected in page.errors; deadlines only bound a hang.
export async function openPage(browser, width, height) {
  const page = await browser.newPage();
  page.setDefaultTimeout(90000);
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(e.message));
  await page.setViewport({ width, height, deviceScaleFactor: 1 });
  return page;
}

// The end of a test file: the browser closed, the viewer stopped and waited
// for, and the test's folders removed.
export async function shutdown(browser, viewer, dirs) {
  if (browser) await browser.close();
  if (viewer && viewer.exitCode === null) {
    const gone = new Promise((r) => viewer.on("exit", r));
    viewer.kill("SIGTERM");
    await gone;
  }
  for (const d of dirs) if (d) fs.rmSync(d, { recursive: true, force: true });
}
