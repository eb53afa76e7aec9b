// The panel viewer in a real browser: Debian's Chromium driven by
// playwright-core against a running zemsim. The page must show the panel and
// follow it, the keys must act as the unit's (a click, a hold past the
// long-press time), the carrier control must move the meter needle, the
// README's example lines must give a clean carrier, a browser closed
// mid-press must leave every key usable, and a bank change (MEM) must leave
// VIEW working without any option.
//   ZEMSIM=build/sim/zemsim node --test tests/browser/
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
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
    async ([x, y, w, h]) => {
      const img = document.getElementById("panel");
      // A picture just swapped in is drawn only once it is decoded (the
      // page may swap it again meanwhile: try again).
      for (let i = 0; i < 50; i++) {
        const ok = await img.decode().then(() => true, () => false);
        if (ok && img.complete && img.naturalWidth > 0) break;
        await new Promise((r) => setTimeout(r, 20));
      }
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
  await page.fill('[data-control="drive"] [name=w]', "3");
  await page.locator('[data-control="drive"] button:not([type])').click();
  await until("the needle to move", async () => (await region(20, 60, 380, 220)) !== meter);
  await page.locator("#carrier-off").click();
});

// The page's own requests, as a user's clicks make them.
const postFromPage = (url) =>
  page.evaluate(async (url) => {
    const res = await fetch(url, { method: "POST" });
    return [res.status, (await res.text()).trim()];
  }, url);
const modelStatus = () =>
  page.evaluate(async () => (await (await fetch("/status", { cache: "no-store" })).json()).model);
// "status S0 S1 S2 S3 | ... fwd W ... | ... commands N ...": the latched
// protections (S1 bits 1 and 2, the fault word S2), forward power, commands.
function parseModel(text) {
  const w = /^status (\w+) (\w+) (\w+) (\w+)/.exec(text);
  return {
    latched: (parseInt(w[2], 16) & 6) !== 0 || parseInt(w[3], 16) !== 0,
    fwd: Number(/fwd ([\d.]+) W/.exec(text)[1]),
    commands: Number(/commands (\d+)/.exec(text)[1]),
  };
}

test("the README's example lines give a clean carrier", async () => {
  const alarms = await region(0, 368, 800, 48);
  // The example block of the README's simulator section, sent as the
  // viewer's controls send them.
  const readme = readFileSync(new URL("../../README.md", import.meta.url), "utf8");
  const section = readme.slice(readme.indexOf("## The simulated unit"));
  const lines = [...section.slice(0, section.indexOf("\n## ")).matchAll(/^ {4}(freq|drive) (\S+)$/gm)];
  assert.deepEqual(lines.map((l) => l[1]), ["freq", "drive"], "the README's example lines");
  for (const [, name, value] of lines)
    assert.deepEqual(await postFromPage(`/control/${name}?${name === "freq" ? "hz" : "w"}=${value}`), [200, "ok"]);
  try {
    const on = await until("the carrier at the output", async () => {
      const m = parseModel(await modelStatus());
      return m.fwd > 40 ? m : null;
    });
    // While the controller polls the micro some hundred times (seconds; the
    // protection used to trip within three), nothing latches and no alarm
    // box appears.
    await until("300 more amplifier commands", async () => {
      const m = parseModel(await modelStatus());
      assert.equal(m.latched, false, "a protection latched: " + (await modelStatus()));
      assert.ok(m.fwd > 40 && m.fwd <= 60, "forward power " + m.fwd + " W");
      assert.equal(await region(0, 368, 800, 48), alarms, "an alarm box appeared");
      return m.commands > on.commands + 300;
    }, 60000);
  } finally {
    assert.deepEqual(await postFromPage("/control/drive?w=0"), [200, "ok"]);
  }
});

test("a browser closed mid-press leaves every key usable", async () => {
  const bar = await region(0, 420, 800, 60);
  // A second browser holds key 2 (IN-ATT; its long press does nothing) ...
  const server = await chromium.launchServer({ executablePath: findChromium(), args: ["--disable-gpu"] });
  const other = await chromium.connect(server.wsEndpoint());
  const page2 = await other.newPage();
  await page2.goto(base);
  const box = await page2.locator('.key[data-key="2"]').boundingBox();
  await page2.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page2.mouse.down();
  // ... so a press of another key is refused with the reason,
  const refused = await until("the hold", async () => {
    const r = await postFromPage("/key/5/press");
    return r[0] === 409 ? r : null;
  });
  assert.match(refused[1], /^error: key 2 is held down/);
  // ... until that browser dies without a word (no release, no unload).
  server.process().kill("SIGKILL");
  // The viewer lets the dead browser's key go: key 5 is taken (held for a
  // finger's click) and opens the menu.
  await until("key 5 to be taken again", async () => (await postFromPage("/key/5/press"))[0] === 200);
  await new Promise((r) => setTimeout(r, 150));
  await postFromPage("/key/5/release");
  await until("the menu's soft keys", async () => (await region(0, 420, 800, 60)) !== bar);
  await pressKey(1, 150);
  await until("the main page again", async () => (await region(0, 420, 800, 60)) === bar);
  await other.close().catch(() => {});
});

test("MEM then VIEW work without any option", async () => {
  // Start from the main page once it has settled.
  await until("a settled picture", async () => {
    const a = await region(0, 30, 800, 450);
    await new Promise((r) => setTimeout(r, 1500));
    return a === (await region(0, 30, 800, 450));
  });
  const logFrom = readFileSync(join(root, "run/syslog"), "utf8").length;
  const memLabel = await region(5, 425, 125, 55);
  const alarms = await region(0, 368, 800, 48);
  // A short MEM (a finger's click, held a little longer for a loaded
  // machine; the long press is much longer): the next bank.
  await pressKey(1, 300);
  await until("the next bank's label", async () => (await region(5, 425, 125, 55)) !== memLabel);
  const meters = await region(0, 30, 800, 240);
  await pressKey(6, 150);
  await until("the next view", async () => (await region(0, 30, 800, 240)) !== meters);
  // VIEW changed the view (with an alarm it resets instead: no alarm box
  // appeared), and the bank found its route.
  assert.equal(await region(0, 368, 800, 48), alarms, "an alarm box appeared");
  const log = readFileSync(join(root, "run/syslog"), "utf8").slice(logFrom);
  assert.doesNotMatch(log, /Unable to open device/);
  assert.doesNotMatch(simErr, /no transceiver on the ext-IO port/);
});

test("a bad request is refused with a reason and changes nothing", async () => {
  const r = await page.evaluate(async () => {
    const res = await fetch("/control/drive?w=lots", { method: "POST" });
    return [res.status, (await res.text()).trim()];
  });
  assert.equal(r[0], 400);
  assert.match(r[1], /^drive: w must be a number/);
});

test("'quit' at zemsim's prompt ends the run as Ctrl-C does", async () => {
  sim.stdin.write("help\n");
  await until("the help text", () => simErr.includes("quit | exit"));
  const ended = new Promise((r) => sim.on("exit", (code) => r(code)));
  sim.stdin.write("quit\n");
  const code = await Promise.race([ended, new Promise((r) => setTimeout(() => r("still running"), 60000))]);
  assert.equal(code, 0);
  assert.match(simErr, /zemsim: controller ended with status 0/);
});
