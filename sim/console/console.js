// The simulator's web console: polls the JSON API under /control and shows
// it. Every text from the platform (names, types, bodies, envelopes) is put
// into the page as text, never as markup. The queue and the call log are
// asked for one page at a time; what is chosen (company, message, call,
// pages and filters) lives in the address's fragment, so a link or a reload
// shows the same view.
"use strict";

const PAGE = 50;
const state = {
  company: null, message: null, call: null,
  queueOffset: 0, queueFilter: "", logOffset: 0, logFilter: "",
  queueTotal: 0, logTotal: 0,
};

// What the reply statuses mean (the simulator's own, as its README lists them).
const STATUS = {
  "00": "OK",
  "10": "invalid user or password",
  "11": "invalid or expired token",
  "12": "token not issued for this company",
  "13": "user may not act for this company",
  "20": "unknown message",
  "21": "message body is not Base64",
  "22": "unknown recipient",
  "23": "type or format holds \",\", \".\" or a line break",
  "24": "sender is not the company of the session",
  "25": "the recipient's queue is full",
  "30": "invalid date text",
  "40": "document not found",
  "41": "unknown function",
  "42": "unknown port call",
  "dropped": "closed without a reply",
};

function statusMeaning(status) {
  if (STATUS[status]) return STATUS[status];
  if (/^HTTP 401$/.test(status)) return "HTTP credentials missing or wrong";
  if (/^HTTP 5\d\d$/.test(status)) return "a SOAP fault, no reply text";
  if (/^HTTP \d+$/.test(status)) return "no reply text";
  if (status === "") return "an empty reply text";
  return "not a status of this simulator (see the reply)";
}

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

// An identifier's cell: never broken inside.
function idCell(text, extra) {
  return el("td", text, "id" + (extra ? " " + extra : ""));
}

function emptyRow(table, text) {
  const td = el("td", text, "empty");
  td.colSpan = table.querySelectorAll("thead th").length;
  return row([td], "empty");
}

// Every request gives up after 5 s, so that a simulator that stopped
// answering shows as one that cannot be reached.
async function request(url, options) {
  const abort = new AbortController();
  const timer = window.setTimeout(() => abort.abort(), 5000);
  try {
    return await fetch(url, Object.assign({ cache: "no-store", signal: abort.signal }, options || {}));
  } catch (err) {
    throw new Error(err.name === "AbortError" ? "no answer within 5 s" : "no connection");
  } finally {
    window.clearTimeout(timer);
  }
}

async function getJson(url) {
  const r = await request(url);
  if (!r.ok) {
    let why = "HTTP " + r.status;
    try { why = (await r.json()).error || why; } catch (e) { /* not JSON */ }
    const err = new Error(why);
    err.status = r.status;
    throw err;
  }
  return r.json();
}

function replaceBody(table, rows) {
  table.querySelector("tbody").replaceChildren(...rows);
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

// An XML text indented one element a line, as text. Text that does not look
// like XML (or is cut short) stays as it is.
function prettyXml(text) {
  if (!/^\s*</.test(text) || text.length > 512 * 1024) return text;
  const tokens = text.match(/<!\[CDATA\[[\s\S]*?\]\]>|<!--[\s\S]*?-->|<[^>]*>|[^<]+/g);
  if (!tokens || tokens.join("") !== text) return text;
  const out = [];
  let depth = 0;
  for (let i = 0; i < tokens.length; i++) {
    const t = tokens[i];
    if (/^<\//.test(t)) {
      depth = Math.max(0, depth - 1);
      out.push("  ".repeat(depth) + t);
    } else if (/^</.test(t) && !/^<[?!]/.test(t) && !/\/>$/.test(t)) {
      // An element with only text in it stays on one line.
      if (i + 2 < tokens.length && !/^</.test(tokens[i + 1]) && /^<\//.test(tokens[i + 2])) {
        out.push("  ".repeat(depth) + t + tokens[i + 1] + tokens[i + 2]);
        i += 2;
      } else {
        out.push("  ".repeat(depth) + t);
        depth++;
      }
    } else if (/^</.test(t)) {
      out.push("  ".repeat(depth) + t);
    } else if (t.trim()) {
      out.push("  ".repeat(depth) + t.trim());
    }
  }
  return out.join("\n");
}

// --- the address's fragment ---

function readHash() {
  const p = new URLSearchParams(window.location.hash.slice(1));
  const num = (name, def) => /^\d{1,15}$/.test(p.get(name) || "") ? Number(p.get(name)) : def;
  state.company = p.get("company") || null;
  state.message = num("message", null);
  state.call = num("call", null);
  state.queueOffset = num("queue-page", 0) * PAGE;
  state.logOffset = num("log-page", 0) * PAGE;
  state.queueFilter = p.get("queue-filter") || "";
  state.logFilter = p.get("log-filter") || "";
  document.getElementById("queue-filter").value = state.queueFilter;
  document.getElementById("log-filter").value = state.logFilter;
}

function writeHash() {
  const p = new URLSearchParams();
  if (state.company) p.set("company", state.company);
  if (state.message !== null) p.set("message", state.message);
  if (state.queueOffset) p.set("queue-page", Math.floor(state.queueOffset / PAGE));
  if (state.queueFilter) p.set("queue-filter", state.queueFilter);
  if (state.call !== null) p.set("call", state.call);
  if (state.logOffset) p.set("log-page", Math.floor(state.logOffset / PAGE));
  if (state.logFilter) p.set("log-filter", state.logFilter);
  const hash = p.toString() ? "#" + p.toString() : "";
  if (hash !== window.location.hash)
    window.history.replaceState(null, "", window.location.pathname + window.location.search + hash);
}

// --- the platform ---

async function refreshPlatform() {
  const data = await getJson("/control/companies");
  const companies = document.getElementById("companies");
  replaceBody(companies, data.companies.length ? data.companies.map(c => {
    const tr = row([idCell(c.esnif), c.name, idCell(c.pending.toLocaleString("en")), idCell(c.fetched.toLocaleString("en"))],
      "pick" + (c.esnif === state.company ? " chosen" : ""));
    tr.dataset.esnif = c.esnif;
    tr.addEventListener("click", () => chooseCompany(c.esnif));
    return tr;
  }) : [emptyRow(companies, "No company is configured.")]);
  const users = document.getElementById("users");
  replaceBody(users, data.users.length ? data.users.map(u => row([idCell(u.name), u.companies.join(", ")])) :
    [emptyRow(users, "No user is configured.")]);
}

function chooseCompany(esnif) {
  if (esnif !== state.company) {
    state.queueOffset = 0;
    state.message = null;
    document.getElementById("viewer").hidden = true;
  }
  state.company = esnif;
  writeHash();
  for (const tr of document.querySelectorAll("#companies tbody tr"))
    tr.classList.toggle("chosen", tr.dataset.esnif === esnif);
  refreshQueue().catch(showError);
}

// --- the queue ---

function pageText(offset, shown, total, what) {
  if (!total) return "";
  return (offset + 1).toLocaleString("en") + "–" + (offset + shown).toLocaleString("en") + " of " +
    total.toLocaleString("en") + " " + what;
}

async function refreshQueue() {
  const table = document.getElementById("messages");
  document.getElementById("queue-company").textContent = state.company || "(choose a company)";
  if (!state.company) {
    replaceBody(table, [emptyRow(table, "Choose a company to see its queue.")]);
    updatePager("queue", 0, 0, 0);
    return;
  }
  const company = state.company, offset = state.queueOffset, filter = state.queueFilter;
  let data;
  try {
    data = await getJson("/control/messages?company=" + encodeURIComponent(company) + "&offset=" + offset +
      "&limit=" + PAGE + (filter ? "&q=" + encodeURIComponent(filter) : ""));
  } catch (err) {
    if (err.status !== 404) throw err;
    replaceBody(table, [emptyRow(table, "This simulator has no company " + company + ".")]);
    updatePager("queue", 0, 0, 0);
    return;
  }
  if (company !== state.company || offset !== state.queueOffset || filter !== state.queueFilter) return;
  // A page past the end (messages were fetched or deleted): the last one.
  if (data.messages.length === 0 && data.total > 0 && offset > 0) {
    state.queueOffset = Math.floor((data.total - 1) / PAGE) * PAGE;
    writeHash();
    return refreshQueue();
  }
  state.queueTotal = data.total;
  replaceBody(table, data.messages.length ? data.messages.map(m => {
    const preview = m.text !== null ? m.text : "(bytes) " + m.hex;
    const cut = preview.length > 80 ? preview.slice(0, 80) + "…" : preview;
    const tr = row([idCell(m.trkId), idCell(m.type), idCell(m.format), idCell(m.sender), idCell(received(m.received)),
      idCell(m.fetched ? "fetched" : "pending", m.fetched ? "" : "ok"), idCell(m.size.toLocaleString("en")),
      el("td", cut, "body")],
      "pick" + (m.number === state.message ? " chosen" : ""));
    tr.dataset.number = m.number;
    tr.addEventListener("click", () => chooseMessage(m.number));
    return tr;
  }) : [emptyRow(table, filter ? "No message of this queue matches \u201c" + filter + "\u201d." :
    "No messages in this queue.")]);
  updatePager("queue", offset, data.messages.length, data.total);
}

function updatePager(which, offset, shown, total) {
  document.getElementById(which + "-range").textContent =
    pageText(offset, shown, total, which === "queue" ? "messages" : "calls");
  document.getElementById(which + "-prev").disabled = offset === 0;
  document.getElementById(which + "-next").disabled = offset + shown >= total;
}

async function chooseMessage(number) {
  state.message = number;
  writeHash();
  for (const tr of document.querySelectorAll("#messages tbody tr"))
    tr.classList.toggle("chosen", Number(tr.dataset.number) === number);
  await showMessage();
}

async function showMessage() {
  const viewer = document.getElementById("viewer");
  if (state.message === null || !state.company) {
    viewer.hidden = true;
    return;
  }
  const number = state.message;
  const base = "/control/message?company=" + encodeURIComponent(state.company) + "&number=" + number;
  let m;
  try {
    m = await getJson(base);
  } catch (err) {
    if (err.status !== 404) throw err;
    document.getElementById("viewer-title").textContent = number + "_1";
    document.getElementById("viewer-kind").textContent = "no longer in this queue";
    document.getElementById("viewer-body").textContent = "";
    document.getElementById("viewer-download").hidden = true;
    document.getElementById("viewer-delete").hidden = true;
    viewer.hidden = false;
    return;
  }
  if (number !== state.message) return;
  document.getElementById("viewer-title").textContent = number + "_1 (" + m.size.toLocaleString("en") + " bytes)";
  const download = document.getElementById("viewer-download");
  download.href = base + "&download=1";
  download.hidden = false;
  document.getElementById("viewer-delete").hidden = false;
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
  viewer.hidden = false;
}

async function deleteMessage() {
  const number = state.message, company = state.company;
  if (number === null || !company) return;
  if (!window.confirm("Delete message " + number + "_1 from the queue of " + company + "?")) return;
  const result = document.getElementById("viewer-result");
  try {
    await post("/control/delete", { company, number: String(number) });
    result.textContent = "deleted " + number + "_1";
    state.message = null;
    writeHash();
    document.getElementById("viewer").hidden = true;
  } catch (err) {
    result.textContent = "not deleted: " + err.message;
  }
  refreshAll();
}

// --- the call log ---

async function refreshLog() {
  const offset = state.logOffset, filter = state.logFilter;
  const data = await getJson("/control/log?offset=" + offset + "&limit=" + PAGE +
    (filter ? "&q=" + encodeURIComponent(filter) : ""));
  if (offset !== state.logOffset || filter !== state.logFilter) return;
  if (data.entries.length === 0 && data.total > 0 && offset > 0) {
    state.logOffset = Math.floor((data.total - 1) / PAGE) * PAGE;
    writeHash();
    return refreshLog();
  }
  state.logTotal = data.total;
  const table = document.getElementById("log");
  replaceBody(table, data.entries.length ? data.entries.map(e => {
    const good = e.status === "00";
    const status = el("td", null, "id " + (good ? "ok" : "bad"));
    status.appendChild(el("span", e.status || "(none)", "code"));
    status.appendChild(el("span", " " + statusMeaning(e.status), "meaning"));
    const tr = row([idCell(e.id), idCell(new Date(e.time).toLocaleTimeString()), idCell(e.operation || "(unreadable)"),
      idCell(e.company), idCell(e.user), status, idCell(e.http || "-"), idCell(e.ms.toFixed(1)),
      el("td", e.recording || "", "recording")], "pick" + (e.id === state.call ? " chosen" : ""));
    tr.dataset.id = e.id;
    tr.addEventListener("click", () => chooseCall(e.id));
    return tr;
  }) : [emptyRow(table, filter ? "No call matches \u201c" + filter + "\u201d." :
    "No calls yet. Point a client at the description above.")]);
  updatePager("log", offset, data.entries.length, data.total);
}

async function chooseCall(id) {
  state.call = id;
  writeHash();
  for (const tr of document.querySelectorAll("#log tbody tr"))
    tr.classList.toggle("chosen", Number(tr.dataset.id) === id);
  await showCall();
}

async function showCall() {
  const box = document.getElementById("call");
  if (state.call === null) {
    box.hidden = true;
    return;
  }
  const id = state.call;
  let e;
  try {
    e = await getJson("/control/call?id=" + id);
  } catch (err) {
    if (err.status !== 404) throw err;
    document.getElementById("call-title").textContent = "#" + id + " · no longer in the log";
    document.getElementById("call-request").textContent = "";
    document.getElementById("call-reply").textContent = "";
    box.hidden = false;
    return;
  }
  if (id !== state.call) return;
  document.getElementById("call-title").textContent = "#" + e.id + " " + (e.operation || "(unreadable)") +
    " · " + e.status + " " + statusMeaning(e.status) + (e.user ? " · " + e.user : "") +
    (e.recording ? " · " + e.recording : "");
  document.getElementById("call-request").textContent =
    (e.requestHead ? e.requestHead + "\n\n" : "") + prettyXml(e.request);
  document.getElementById("call-reply").textContent =
    (e.replyHead ? e.replyHead + "\n\n" : "") + prettyXml(e.reply);
  box.hidden = false;
}

async function refreshFaults() {
  const data = await getJson("/control/faults");
  const table = document.getElementById("faults");
  replaceBody(table, data.faults.length ? data.faults.map(f =>
    row([idCell(f.mode), f.count, idCell(f.operation || "any"), f.mode === "stall" ? f.ms : "",
      f.mode === "status" ? f.status : ""])) :
    [emptyRow(table, "No faults queued: every call is answered as usual.")]);
}

// Every change carries X-Tarvik-Control: the simulator takes control requests
// only with it, and a page of another origin cannot add it.
async function post(url, form) {
  const r = await request(url, {
    method: "POST",
    headers: { "Content-Type": "application/x-www-form-urlencoded", "X-Tarvik-Control": "1" },
    body: new URLSearchParams(form || {}).toString(),
  });
  const text = await r.text();
  if (!r.ok) throw new Error(text.trim() || "HTTP " + r.status);
  return text;
}

// --- reachability ---

let unreachableSince = null;

function showError(err) {
  if (unreachableSince === null) unreachableSince = new Date();
  const banner = document.getElementById("banner");
  banner.textContent = "The simulator cannot be reached (" + err.message + ") since " +
    unreachableSince.toLocaleTimeString() + ". Is it still running? The console keeps trying every second.";
  banner.hidden = false;
  document.getElementById("updated").textContent = "not reachable";
}

function showReachable() {
  unreachableSince = null;
  document.getElementById("banner").hidden = true;
  document.getElementById("updated").textContent = "updated " + new Date().toLocaleTimeString();
}

let polling = false;

async function refreshAll() {
  if (polling) return;
  polling = true;
  try {
    await Promise.all([refreshPlatform(), refreshQueue(), refreshLog(), refreshFaults()]);
    showReachable();
  } catch (err) {
    showError(err);
  } finally {
    polling = false;
  }
}

function filterInput(id, apply) {
  let timer = null;
  document.getElementById(id).addEventListener("input", ev => {
    window.clearTimeout(timer);
    timer = window.setTimeout(() => {
      apply(ev.target.value);
      writeHash();
      refreshAll();
    }, 200);
  });
}

function pager(which, offsetName) {
  document.getElementById(which + "-prev").addEventListener("click", () => {
    state[offsetName] = Math.max(0, state[offsetName] - PAGE);
    writeHash();
    refreshAll();
  });
  document.getElementById(which + "-next").addEventListener("click", () => {
    state[offsetName] += PAGE;
    writeHash();
    refreshAll();
  });
}

function setUp() {
  const wsdl = new URL("/TarvikWS.wsdl", window.location.href).href;
  document.getElementById("wsdl-url").textContent = wsdl;
  document.getElementById("wsdl").href = wsdl;
  document.getElementById("wsdl-copy").addEventListener("click", async () => {
    const result = document.getElementById("wsdl-copied");
    try {
      await navigator.clipboard.writeText(wsdl);
      result.textContent = "copied";
    } catch (err) {
      const range = document.createRange();
      range.selectNodeContents(document.getElementById("wsdl-url"));
      window.getSelection().removeAllRanges();
      window.getSelection().addRange(range);
      result.textContent = "selected: press Ctrl+C";
    }
  });

  readHash();
  filterInput("queue-filter", v => { state.queueFilter = v; state.queueOffset = 0; });
  filterInput("log-filter", v => { state.logFilter = v; state.logOffset = 0; });
  pager("queue", "queueOffset");
  pager("log", "logOffset");
  window.addEventListener("hashchange", () => {
    readHash();
    refreshAll();
    showMessage().catch(showError);
    showCall().catch(showError);
  });
  document.getElementById("viewer-delete").addEventListener("click", deleteMessage);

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
  showMessage().catch(showError);
  showCall().catch(showError);
  window.setInterval(refreshAll, 1000);
}

document.addEventListener("DOMContentLoaded", setUp);
