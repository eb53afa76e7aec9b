// The simulated unit's page: the panel picture, the six keys (pressed while
// the mouse button is down, so long presses and auto-repeat work), the
// simulator's controls and its status. Everything goes to zemsim's viewer.
"use strict";

const answer = document.getElementById("answer");
function say(text, bad) {
  answer.textContent = text;
  answer.className = bad ? "error" : "";
}
async function post(url) {
  try {
    const r = await fetch(url, { method: "POST" });
    const text = (await r.text()).trim();
    say(text, !r.ok);
    return r.ok;
  } catch (e) {
    say("zemsim does not answer: " + e, true);
    return false;
  }
}

// ---- the panel picture, fetched again only when the screen changed ----
const panel = document.getElementById("panel");
let frameId = "";
let frames = 0;
async function refresh() {
  try {
    const r = await fetch("/frame?have=" + frameId, { cache: "no-store" });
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
const down = new Set();
function press(k) {
  if (down.has(k)) return;
  down.add(k);
  document.querySelector('.key[data-key="' + k + '"]').classList.add("down");
  post("/key/" + k + "/press");
}
function release(k) {
  if (!down.has(k)) return;
  down.delete(k);
  document.querySelector('.key[data-key="' + k + '"]').classList.remove("down");
  post("/key/" + k + "/release");
}
for (const b of document.querySelectorAll(".key")) {
  const k = b.dataset.key;
  b.addEventListener("mousedown", (e) => { e.preventDefault(); press(k); });
  b.addEventListener("mouseup", () => release(k));
  b.addEventListener("mouseleave", () => release(k));
  b.addEventListener("touchstart", (e) => { e.preventDefault(); press(k); });
  b.addEventListener("touchend", () => release(k));
}
document.addEventListener("keydown", (e) => {
  if (e.target.tagName === "INPUT" || e.repeat) return;
  if (e.key >= "1" && e.key <= "6") press(e.key);
});
document.addEventListener("keyup", (e) => { if (e.key >= "1" && e.key <= "6") release(e.key); });
window.addEventListener("blur", () => { for (const k of [...down]) release(k); });

// ---- the simulator's controls ----
document.getElementById("band").addEventListener("change", (e) => {
  if (e.target.value) document.querySelector('[data-control="freq"] [name=hz]').value = e.target.value;
});
for (const f of document.querySelectorAll("form[data-control]")) {
  f.addEventListener("submit", (e) => {
    e.preventDefault();
    if (f.dataset.control === "fault") {
      let bits = 0;
      for (const c of f.querySelectorAll("input[type=checkbox]:checked")) bits |= Number(c.value);
      f.querySelector("[name=bits]").value = bits;
    }
    const q = new URLSearchParams(new FormData(f));
    post("/control/" + f.dataset.control + "?" + q);
  });
}
document.getElementById("carrier-off").addEventListener("click", () => post("/control/drive?w=0"));
for (const b of document.querySelectorAll("[data-simple]")) b.addEventListener("click", () => post("/control/" + b.dataset.simple));

fetch("/antennas").then((r) => r.json()).then((names) => {
  const sel = document.getElementById("antennas");
  for (const n of names) sel.add(new Option(n, n));
}).catch(() => {});

// ---- status ----
async function status() {
  try {
    const s = await (await fetch("/status", { cache: "no-store" })).json();
    document.getElementById("model").textContent = s.model;
    document.getElementById("supervisor").textContent = s.supervisor;
    const log = document.getElementById("log");
    log.textContent = s.log;
    log.scrollTop = log.scrollHeight;
  } catch (e) {
    // zemsim stopped
  }
  setTimeout(status, 1000);
}
status();
