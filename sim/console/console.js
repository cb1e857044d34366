// The simulator's web console: polls the JSON API under /control and shows
// it. Every text from the platform (names, types, bodies, envelopes) is put
// into the page as text, never as markup.
"use strict";

const state = { company: null, message: null, lastLog: 0, chosenCall: null, calls: new Map() };

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

function row(cells, cls) {
  const tr = el("tr", null, cls);
  for (const c of cells) tr.appendChild(c instanceof Node ? c : el("td", c));
  return tr;
}

async function getJson(url) {
  const r = await fetch(url, { cache: "no-store" });
  if (!r.ok) throw new Error(url + ": HTTP " + r.status);
  return r.json();
}

function replaceBody(table, rows) {
  const body = table.querySelector("tbody");
  body.replaceChildren(...rows);
}

function received(text) {
  // yyyymmddhhmmss as yyyy-mm-dd hh:mm:ss
  if (!/^\d{14}$/.test(text)) return text;
  return text.slice(0, 4) + "-" + text.slice(4, 6) + "-" + text.slice(6, 8) + " " +
    text.slice(8, 10) + ":" + text.slice(10, 12) + ":" + text.slice(12, 14);
}

function hexDump(hex) {
  const bytes = hex ? hex.split(" ") : [];
  const lines = [];
  for (let i = 0; i < bytes.length; i += 16) {
    const chunk = bytes.slice(i, i + 16);
    const chars = chunk.map(b => {
      const v = parseInt(b, 16);
      return v >= 0x20 && v < 0x7f ? String.fromCharCode(v) : ".";
    }).join("");
    lines.push(i.toString(16).padStart(8, "0") + "  " + chunk.join(" ").padEnd(48, " ") + "  " + chars);
  }
  return lines.join("\n");
}

async function refreshPlatform() {
  const data = await getJson("/control/companies");
  replaceBody(document.getElementById("companies"), data.companies.map(c => {
    const tr = row([c.esnif, c.name, c.pending, c.fetched], "pick" + (c.esnif === state.company ? " chosen" : ""));
    tr.dataset.esnif = c.esnif;
    tr.addEventListener("click", () => chooseCompany(c.esnif));
    return tr;
  }));
  replaceBody(document.getElementById("users"), data.users.map(u => row([u.name, u.companies.join(", ")])));
}

function chooseCompany(esnif) {
  state.company = esnif;
  state.message = null;
  document.getElementById("viewer").hidden = true;
  document.getElementById("queue-company").textContent = esnif;
  for (const tr of document.querySelectorAll("#companies tbody tr"))
    tr.classList.toggle("chosen", tr.dataset.esnif === esnif);
  refreshQueue().catch(showError);
}

async function refreshQueue() {
  if (!state.company) return;
  const company = state.company;
  const data = await getJson("/control/messages?company=" + encodeURIComponent(company));
  if (company !== state.company) return;
  replaceBody(document.getElementById("messages"), data.messages.map(m => {
    const preview = m.text !== null ? m.text : "(bytes) " + m.hex;
    const cut = preview.length > 80 ? preview.slice(0, 80) + "…" : preview;
    const stateCell = el("td", m.fetched ? "fetched" : "pending", m.fetched ? "" : "ok");
    const tr = row([m.trkId, m.type, m.format, m.sender, received(m.received), stateCell, m.size, cut],
      "pick" + (m.number === state.message ? " chosen" : ""));
    tr.dataset.number = m.number;
    tr.addEventListener("click", () => chooseMessage(m.number));
    return tr;
  }));
}

async function chooseMessage(number) {
  state.message = number;
  for (const tr of document.querySelectorAll("#messages tbody tr"))
    tr.classList.toggle("chosen", Number(tr.dataset.number) === number);
  const base = "/control/message?company=" + encodeURIComponent(state.company) + "&number=" + number;
  const m = await getJson(base);
  document.getElementById("viewer-title").textContent = number + "_1 (" + m.size + " bytes)";
  document.getElementById("viewer-download").href = base + "&download=1";
  const body = document.getElementById("viewer-body");
  if (m.text !== null) {
    document.getElementById("viewer-kind").textContent =
      "text, decoded through Windows-1252" + (m.truncated ? "; the first MiB" : "");
    body.textContent = m.text;
  } else {
    document.getElementById("viewer-kind").textContent =
      "bytes that are not text, in hex" + (m.truncated ? "; the first 64 KiB" : "");
    body.textContent = hexDump(m.hex);
  }
  document.getElementById("viewer").hidden = false;
}

async function refreshLog() {
  const data = await getJson("/control/log?since=" + state.lastLog);
  const body = document.querySelector("#log tbody");
  for (const e of data.entries) {
    state.calls.set(e.id, e);
    const good = e.status === "00";
    const tr = row([e.id, new Date(e.time).toLocaleTimeString(), e.operation || "(unreadable)", e.company,
      el("td", e.status, good ? "ok" : "bad"), e.http || "-", e.ms.toFixed(1), e.recording || ""], "pick");
    tr.dataset.id = e.id;
    tr.addEventListener("click", () => chooseCall(e.id));
    body.insertBefore(tr, body.firstChild);
  }
  while (body.children.length > 500) {
    const old = body.lastChild;
    state.calls.delete(Number(old.dataset.id));
    old.remove();
  }
  state.lastLog = data.last;
}

function chooseCall(id) {
  const e = state.calls.get(id);
  if (!e) return;
  state.chosenCall = id;
  for (const tr of document.querySelectorAll("#log tbody tr"))
    tr.classList.toggle("chosen", Number(tr.dataset.id) === id);
  document.getElementById("call-title").textContent = "#" + e.id + " " + (e.operation || "(unreadable)") +
    " · " + e.status + (e.recording ? " · " + e.recording : "");
  document.getElementById("call-request").textContent = e.request;
  document.getElementById("call-reply").textContent = e.reply;
  document.getElementById("call").hidden = false;
}

async function refreshFaults() {
  const data = await getJson("/control/faults");
  replaceBody(document.getElementById("faults"), data.faults.map(f =>
    row([f.mode, f.count, f.operation || "any", f.mode === "stall" ? f.ms : "", f.mode === "status" ? f.status : ""])));
}

// Every change carries X-Tarvik-Control: the simulator takes control requests
// only with it, and a page of another origin cannot add it.
async function post(url, form) {
  const r = await fetch(url, {
    method: "POST",
    headers: { "Content-Type": "application/x-www-form-urlencoded", "X-Tarvik-Control": "1" },
    body: new URLSearchParams(form || {}).toString(),
  });
  const text = await r.text();
  if (!r.ok) throw new Error(text.trim() || "HTTP " + r.status);
  return text;
}

function showError(err) {
  document.getElementById("updated").textContent = "not reachable: " + err.message;
}

async function refreshAll() {
  try {
    await Promise.all([refreshPlatform(), refreshQueue(), refreshLog(), refreshFaults()]);
    document.getElementById("updated").textContent = "updated " + new Date().toLocaleTimeString();
  } catch (err) {
    showError(err);
  }
}

function setUp() {
  const form = document.getElementById("fault-form");
  form.addEventListener("submit", async ev => {
    ev.preventDefault();
    const mode = document.getElementById("fault-mode").value;
    const fields = { mode, count: document.getElementById("fault-count").value };
    const operation = document.getElementById("fault-operation").value;
    if (operation) fields.operation = operation;
    if (mode === "stall") fields.ms = document.getElementById("fault-ms").value;
    if (mode === "status") fields.status = document.getElementById("fault-status").value;
    const result = document.getElementById("fault-result");
    try {
      await post("/control/fail", fields);
      result.textContent = "added";
    } catch (err) {
      result.textContent = "refused: " + err.message;
    }
    refreshFaults().catch(showError);
  });
  document.getElementById("reset").addEventListener("click", async () => {
    await post("/control/reset").catch(showError);
    refreshAll();
  });
  document.getElementById("reset-messages").addEventListener("click", async () => {
    if (!window.confirm("Empty every company's queue?")) return;
    await post("/control/reset", { messages: "1" }).catch(showError);
    refreshAll();
  });
  refreshAll();
  window.setInterval(refreshAll, 1000);
}

document.addEventListener("DOMContentLoaded", setUp);
