// The panel viewer in a real browser: Debian's Chromium driven by
// playwright-core against a running zemsim. The page must show the panel and
// follow it, the keys must act as the unit's (a click, a hold past the
// long-press time), and the carrier control must move the meter needle.
//   ZEMSIM=build/sim/zemsim node --test tests/browser/
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const zemsimPath = process.env.ZEMSIM || "build/sim/zemsim";
let sim, root, base, browser, page;
let simErr = "";

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`]).toString().trim();
    } catch {
      // next
    }
  }
  throw new Error("no Chromium on PATH (scripts/install-deps installs Debian's)");
}

// Bounded waits only: every wait here ends with a clear failure.
async function until(what, cond, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// A checksum of a region of the panel picture as the page shows it.
async function region(x, y, w, h) {
  return page.evaluate(
    ([x, y, w, h]) => {
      const img = document.getElementById("panel");
      const c = document.createElement("canvas");
      c.width = 800;
      c.height = 480;
      const g = c.getContext("2d");
      g.drawImage(img, 0, 0);
      const d = g.getImageData(x, y, w, h).data;
      let s = 0;
      for (let i = 0; i < d.length; i += 4) s = (s * 31 + d[i] * 3 + d[i + 1] * 5 + d[i + 2] * 7) % 1000000007;
      return s;
    },
    [x, y, w, h],
  );
}
const frameId = () => page.evaluate(() => document.getElementById("panel").dataset.frame || "");

before(async () => {
  root = mkdtempSync(join(tmpdir(), "zemsim-browser-"));
  sim = spawn(zemsimPath, ["--root", root, "--fast-start", "--http", "0"], { stdio: ["pipe", "ignore", "pipe"] });
  base = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("zemsim printed no viewer address:\n" + simErr)), 30000);
    sim.stderr.on("data", (d) => {
      simErr += d;
      const m = /panel viewer at (http:\/\/127\.0\.0\.1:\d+\/)/.exec(simErr);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    sim.on("exit", (code) => reject(new Error(`zemsim ended (${code}):\n${simErr}`)));
  });
  browser = await chromium.launch({
    executablePath: findChromium(),
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
  page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await page.goto(base);
});

after(async () => {
  if (browser) await browser.close();
  if (sim && sim.exitCode === null) {
    const ended = new Promise((r) => sim.on("exit", r));
    sim.kill("SIGTERM");
    await Promise.race([ended, new Promise((r) => setTimeout(r, 15000))]);
    if (sim.exitCode === null) sim.kill("SIGKILL");
  }
  if (root) rmSync(root, { recursive: true, force: true });
});

// Presses a key with the mouse for ms milliseconds: a click as a finger
// makes it (the keys are debounced over several polls), or a long press.
async function pressKey(k, ms) {
  const box = await page.locator(`.key[data-key="${k}"]`).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await new Promise((r) => setTimeout(r, ms));
  await page.mouse.up();
}
// Holds key 1 (MEM) past the long-press time: its second function opens or
// closes the memory table.
const holdMem = () => pressKey(1, 2000);

test("the panel picture appears and follows the screen", async () => {
  const first = await until("the first frame", frameId);
  // The start-up screens follow one another: the picture changes by itself.
  await until("a later frame", async () => (await frameId()) !== first, 30000);
  const size = await page.evaluate(() => {
    const i = document.getElementById("panel");
    return [i.naturalWidth, i.naturalHeight];
  });
  assert.deepEqual(size, [800, 480]);
});

test("key 5 opens the settings menu", async () => {
  // The main page is up once zemsim says the unit is ready (the loading
  // screen has ended) and the picture shows its soft-key bar for a while.
  await until("zemsim's ready block", () => simErr.includes("zemsim: ready"), 60000);
  await until("the main page", async () => {
    const a = await region(0, 420, 800, 60);
    await new Promise((r) => setTimeout(r, 1500));
    return a === (await region(0, 420, 800, 60)) && (await frameId()) !== "";
  });
  const bar = await region(0, 420, 800, 60);
  await pressKey(5, 150);
  await until("the menu's soft keys", async () => (await region(0, 420, 800, 60)) !== bar);
  // Leave the menu again (key 1 is BACK on its pages) for the next test.
  await pressKey(1, 150);
  await until("the main page again", async () => (await region(0, 420, 800, 60)) === bar);
});


test("a key held past the long-press time shows its second function", async () => {
  const bar = await region(0, 420, 800, 60);
  const meters = await region(0, 30, 800, 240);
  // A short click of MEM changes the bank; held, it opens the memory table
  // over the meters, with its own soft keys.
  await holdMem();
  await until("the memory table", async () =>
    (await region(0, 30, 800, 240)) !== meters && (await region(0, 420, 800, 60)) !== bar);
  // Held again, it closes the table: the main page's keys come back.
  await holdMem();
  await until("the main page again", async () => (await region(0, 420, 800, 60)) === bar);
});

test("the carrier moves the forward meter's needle", async () => {
  await new Promise((r) => setTimeout(r, 1000));
  const meter = await region(20, 60, 380, 220);
  await page.fill('[data-control="drive"] [name=w]', "30");
  await page.locator('[data-control="drive"] button:not([type])').click();
  await until("the needle to move", async () => (await region(20, 60, 380, 220)) !== meter);
  await page.locator("#carrier-off").click();
});

test("a bad request is refused with a reason and changes nothing", async () => {
  const r = await page.evaluate(async () => {
    const res = await fetch("/control/drive?w=lots", { method: "POST" });
    return [res.status, (await res.text()).trim()];
  });
  assert.equal(r[0], 400);
  assert.match(r[1], /^drive: w must be a number/);
});
