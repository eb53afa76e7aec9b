// The simulated unit's page: the panel picture, the six keys (pressed while
// the mouse button is down, so long presses and auto-repeat work), the
// simulator's controls and its status. Everything goes to zemsim's viewer.
"use strict";

// This page's name for the viewer: the page holds a key only while it polls
// under this name, so a closed or crashed page leaves no key down.
const client = Math.random().toString(36).slice(2, 12) + Date.now().toString(36);
// The longest the page holds a key (the viewer's kMaxHoldMs).
const maxHoldMs = 20000;

function say(where, text, bad) {
  where.textContent = text;
  where.className = "answer" + (bad ? " error" : "");
}
async function post(url, where) {
  try {
    const r = await fetch(url, { method: "POST" });
    const text = (await r.text()).trim();
    say(where, text, !r.ok);
    return r.ok;
  } catch (e) {
    say(where, "zemsim does not answer: " + e, true);
    return false;
  }
}

// ---- the panel picture, fetched again only when the screen changed ----
const panel = document.getElementById("panel");
let frameId = "";
let frames = 0;
async function refresh() {
  try {
    const r = await fetch("/frame?client=" + client + "&have=" + frameId, { cache: "no-store" });
    if (r.status === 200) {
      const url = URL.createObjectURL(await r.blob());
      const old = panel.src;
      panel.src = url;
      if (old.startsWith("blob:")) URL.revokeObjectURL(old);
      frameId = r.headers.get("X-Frame-Id") || "";
      panel.dataset.frame = frameId;
      document.getElementById("frames").textContent = "Frames shown: " + ++frames;
    }
  } catch (e) {
    // zemsim stopped; keep the last picture
  }
  setTimeout(refresh, 100);
}
refresh();

// ---- the six keys ----
const keyAnswer = document.getElementById("key-answer");
const down = new Map(); // key -> timer that lets go after maxHoldMs
function keyUrl(k, action) {
  return "/key/" + k + "/" + action + "?client=" + client;
}
function press(k) {
  if (down.has(k)) return;
  down.set(k, setTimeout(() => release(k), maxHoldMs));
  document.querySelector('.key[data-key="' + k + '"]').classList.add("down");
  post(keyUrl(k, "press"), keyAnswer).then((ok) => {
    // Refused (another key is held): nothing is down.
    if (!ok && down.has(k)) {
      clearTimeout(down.get(k));
      down.delete(k);
      document.querySelector('.key[data-key="' + k + '"]').classList.remove("down");
    }
  });
}
function release(k) {
  if (!down.has(k)) return;
  clearTimeout(down.get(k));
  down.delete(k);
  document.querySelector('.key[data-key="' + k + '"]').classList.remove("down");
  post(keyUrl(k, "release"), keyAnswer);
}
// The page goes away or out of sight: let every key go, by a request that
// outlives the page.
function releaseAllNow() {
  for (const k of [...down.keys()]) {
    clearTimeout(down.get(k));
    down.delete(k);
    document.querySelector('.key[data-key="' + k + '"]').classList.remove("down");
    navigator.sendBeacon(keyUrl(k, "release"));
  }
}
for (const b of document.querySelectorAll(".key")) {
  const k = b.dataset.key;
  b.addEventListener("mousedown", (e) => { e.preventDefault(); press(k); });
  b.addEventListener("mouseup", () => release(k));
  b.addEventListener("mouseleave", () => release(k));
  b.addEventListener("touchstart", (e) => { e.preventDefault(); press(k); });
  b.addEventListener("touchend", () => release(k));
  b.addEventListener("touchcancel", () => release(k));
}
document.addEventListener("keydown", (e) => {
  if (e.target.tagName === "INPUT" || e.target.tagName === "SELECT" || e.repeat) return;
  if (e.key >= "1" && e.key <= "6") press(e.key);
});
document.addEventListener("keyup", (e) => { if (e.key >= "1" && e.key <= "6") release(e.key); });
window.addEventListener("blur", () => { for (const k of [...down.keys()]) release(k); });
document.addEventListener("visibilitychange", () => { if (document.hidden) releaseAllNow(); });
window.addEventListener("pagehide", releaseAllNow);

// ---- the simulator's controls ----
// Fields show the model's settings; a field the user has changed keeps the
// user's value until its form is applied.
const edited = new Set();
for (const i of document.querySelectorAll("[data-state]")) i.addEventListener("input", () => edited.add(i));
const answerOf = (f) => f.querySelector(".answer");

document.getElementById("band").addEventListener("change", (e) => {
  if (!e.target.value) return;
  const hz = document.querySelector('[data-control="freq"] [name=hz]');
  hz.value = e.target.value;
  edited.add(hz);
});
const antForm = document.querySelector('[data-control="ant"]');
let state = {};
function showPortLoad() {
  const port = antForm.querySelector("[name=port]").value;
  const name = state["ant" + port];
  const sel = document.getElementById("antennas");
  if (name && !edited.has(sel)) sel.value = name;
}
antForm.querySelector("[name=port]").addEventListener("change", () => {
  edited.delete(document.getElementById("antennas"));
  showPortLoad();
});
document.getElementById("antennas").addEventListener("change", (e) => edited.add(e.target));

for (const f of document.querySelectorAll("form[data-control]")) {
  f.addEventListener("submit", async (e) => {
    e.preventDefault();
    const boxes = f.querySelectorAll("input[type=checkbox]");
    if (f.dataset.control === "fault") {
      let bits = 0;
      for (const c of boxes) if (c.checked) bits |= Number(c.value);
      f.querySelector("[name=bits]").value = bits;
    }
    const q = new URLSearchParams(new FormData(f));
    if (await post("/control/" + f.dataset.control + "?" + q, answerOf(f))) {
      // Applied: the fields show the model again, the boxes are clear.
      for (const i of f.querySelectorAll("[data-state], select")) edited.delete(i);
      for (const c of boxes) c.checked = false;
      status();
    }
  });
}
const driveForm = document.querySelector('[data-control="drive"]');
document.getElementById("carrier-off").addEventListener("click", async () => {
  if (await post("/control/drive?w=0", answerOf(driveForm))) {
    edited.delete(driveForm.querySelector("[name=w]"));
    status();
  }
});
for (const b of document.querySelectorAll("[data-simple]"))
  b.addEventListener("click", () => post("/control/" + b.dataset.simple, answerOf(b.form)));

fetch("/antennas").then((r) => r.json()).then((names) => {
  const sel = document.getElementById("antennas");
  for (const n of names) sel.add(new Option(n, n));
  showPortLoad();
}).catch(() => {});

// ---- status ----
function fill(s) {
  state = s || {};
  for (const i of document.querySelectorAll("[data-state]")) {
    const v = state[i.dataset.state];
    if (v !== undefined && !edited.has(i) && document.activeElement !== i) i.value = v;
  }
  if (state.ant1)
    document.getElementById("loads").textContent =
      "Connected now: port 1 " + state.ant1 + ", port 2 " + state.ant2 + ", port 3 " + state.ant3;
  showPortLoad();
}
let statusTimer = 0;
async function status() {
  clearTimeout(statusTimer);
  try {
    const s = await (await fetch("/status", { cache: "no-store" })).json();
    document.getElementById("model").textContent = s.model;
    document.getElementById("supervisor").textContent = s.supervisor;
    const log = document.getElementById("log");
    log.textContent = s.log;
    log.scrollTop = log.scrollHeight;
    fill(s.state);
    if (s.released && keyAnswer.dataset.released !== s.released) {
      keyAnswer.dataset.released = s.released;
      say(keyAnswer, s.released, true);
    }
  } catch (e) {
    // zemsim stopped
  }
  clearTimeout(statusTimer);
  statusTimer = setTimeout(status, 1000);
}
status();
