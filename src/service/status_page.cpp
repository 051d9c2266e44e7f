#include "service/status_page.h"

#include <array>
#include <utility>

namespace svc {
namespace {

// The page: what the status window and `tshb --status` show, with no script or style of its
// own (both come from the files below, so the page's policy blocks anything inline).
constexpr std::string_view kPage = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>Vardex Manager</title>
<link rel="stylesheet" href="/status.css">
<script src="/status.js" defer></script>
</head>
<body>
<header>
<h1>Vardex Manager <span id="hub-name"></span></h1>
<p id="answer" class="waiting" role="status" aria-live="polite">Asking the hub&hellip;</p>
</header>
<main>
<section aria-labelledby="hub-heading">
<h2 id="hub-heading">Hub</h2>
<dl id="hub" class="facts">
<div><dt>Role</dt><dd id="role">&ndash;</dd></div>
<div><dt>Hub address</dt><dd id="hub-address">&ndash;</dd></div>
<div><dt>Since</dt><dd id="hub-since">&ndash;</dd></div>
<div id="main-fact" hidden><dt>Main hub</dt><dd id="main-hub">&ndash;</dd></div>
<div><dt>Application</dt><dd id="application">&ndash;</dd></div>
<div><dt>Application since</dt><dd id="application-since">&ndash;</dd></div>
</dl>
</section>
<section aria-labelledby="units-heading">
<h2 id="units-heading">Units</h2>
<ol id="balls" class="balls" aria-label="Unit states, slot by slot"></ol>
<table id="slots" role="table">
<caption>One row per configured slot; the HB7000 link last.</caption>
<thead role="rowgroup">
<tr role="row">
<th role="columnheader" scope="col">Slot</th>
<th role="columnheader" scope="col">Address</th>
<th role="columnheader" scope="col">Unit state</th>
<th role="columnheader" scope="col">Link since</th>
<th role="columnheader" scope="col" class="n">Frames to unit</th>
<th role="columnheader" scope="col" class="n">Bytes to unit</th>
<th role="columnheader" scope="col" class="n">Frames from unit</th>
<th role="columnheader" scope="col" class="n">Bytes from unit</th>
<th role="columnheader" scope="col" class="n">Bytes queued</th>
<th role="columnheader" scope="col">Transfer</th>
</tr>
</thead>
<tbody id="rows" role="rowgroup"></tbody>
</table>
</section>
</main>
<footer>
<p>Read-only. Last answer from the hub: <span id="updated">none yet</span>.</p>
</footer>
</body>
</html>
)page";

// The page's script: fetches /status.json once a second (a fetch ends its connection, so no
// open page holds one of the few serving threads) and says so when the hub stops answering.
constexpr std::string_view kScript = R"page("use strict";
// The hub's status, read from /status.json once a second. Only reads: the page sends nothing
// that changes the hub.
(function () {
  const kEveryMs = 1000;
  const kAnswerWithinMs = 2500;
  const kSlotHub = 16;

  const $ = (id) => document.getElementById(id);
  let lastAnswer = 0;
  let lostSince = 0;

  // The window's three icons: up (144), also reported by the HB7000 (145), down (146).
  function Look(unitState) {
    if (unitState === 48) return "up";
    if (unitState === 80) return "seen";
    return "down";
  }

  function SlotName(slot) {
    return slot === kSlotHub ? "HB7000" : "RU" + slot;
  }

  function Two(n) { return String(n).padStart(2, "0"); }

  // Local time: the time of day, with the date in front when it is not today.
  function Time(iso) {
    if (!iso) return "\u2013";
    const at = new Date(iso);
    if (isNaN(at.getTime())) return "\u2013";
    const now = new Date();
    const clock = Two(at.getHours()) + ":" + Two(at.getMinutes()) + ":" + Two(at.getSeconds());
    if (at.toDateString() === now.toDateString()) return clock;
    return at.getFullYear() + "-" + Two(at.getMonth() + 1) + "-" + Two(at.getDate()) + " " + clock;
  }

  function Count(n) {
    return typeof n === "number" ? n.toLocaleString("en-US") : "\u2013";
  }

  function Transfer(t) {
    if (!t) return "\u2013";
    const share = t.total > 0 ? " (" + Math.floor((100 * t.sent) / t.total) + "%)" : "";
    return t.file + ": " + Count(t.sent) + " of " + Count(t.total) + " bytes" + share;
  }

  function Text(id, text) {
    const element = $(id);
    if (element.textContent !== text) element.textContent = text;
  }

  // The row of balls, as the window has it: RU0 and 1 to 15, and the HB7000 link after them.
  function MakeBalls() {
    const list = $("balls");
    for (let slot = 0; slot <= kSlotHub; ++slot) {
      const item = document.createElement("li");
      if (slot === kSlotHub) item.className = "hb7000";
      const link = document.createElement("a");
      link.id = "ball-" + slot;
      link.href = "#slot-" + slot;
      const label = document.createElement("span");
      label.className = "label";
      label.textContent = slot === 0 ? "RU0" : slot === kSlotHub ? "HB7000" : String(slot);
      const ball = document.createElement("span");
      ball.className = "ball down";
      ball.setAttribute("aria-hidden", "true");
      link.append(label, ball);
      item.append(link);
      list.append(item);
    }
  }

  function ShowBall(row) {
    const link = $("ball-" + row.slot);
    if (!link) return;
    const look = Look(row.unitState);
    const ball = link.querySelector(".ball");
    if (!ball.classList.contains(look)) ball.className = "ball " + look;
    link.dataset.state = look;
    link.classList.toggle("unset", !row.address);
    const what = SlotName(row.slot) + ": " + (row.address ? row.address + ", " : "no address, ") +
                 row.unitStateName;
    if (link.getAttribute("aria-label") !== what) {
      link.setAttribute("aria-label", what);
      link.title = what;
    }
  }

  const kColumns = [
    ["slot", "Slot", (r) => SlotName(r.slot)],
    ["address", "Address", (r) => r.address],
    ["state", "Unit state", (r) => r.unitStateName + " (" + r.unitState + ")"],
    ["since", "Link since", (r) => r.link + " since " + Time(r.since)],
    ["n", "Frames to unit", (r) => Count(r.toUnit.frames)],
    ["n", "Bytes to unit", (r) => Count(r.toUnit.bytes)],
    ["n", "Frames from unit", (r) => Count(r.fromUnit.frames)],
    ["n", "Bytes from unit", (r) => Count(r.fromUnit.bytes)],
    ["n", "Bytes queued", (r) => Count(r.queuedBytes)],
    ["transfer", "Transfer", (r) => Transfer(r.transfer)],
  ];

  function ShowRows(slots) {
    const body = $("rows");
    const shown = slots.filter((r) => r.address);
    const wanted = shown.map((r) => "slot-" + r.slot).join(" ");
    if (body.dataset.rows !== wanted) {
      body.replaceChildren();
      for (const r of shown) {
        const tr = document.createElement("tr");
        tr.id = "slot-" + r.slot;
        tr.setAttribute("role", "row");
        kColumns.forEach(([kind, label], i) => {
          const cell = document.createElement(i === 0 ? "th" : "td");
          if (i === 0) cell.scope = "row";
          cell.setAttribute("role", i === 0 ? "rowheader" : "cell");
          cell.className = kind;
          cell.dataset.label = label;
          tr.append(cell);
        });
        body.append(tr);
      }
      body.dataset.rows = wanted;
    }
    for (const r of shown) {
      const cells = $("slot-" + r.slot).children;
      kColumns.forEach(([kind, , value], i) => {
        const text = value(r);
        if (cells[i].textContent !== text) cells[i].textContent = text;
      });
      const state = cells[2];
      const look = Look(r.unitState);
      if (!state.classList.contains(look)) state.className = "state " + look;
    }
  }

  function Show(status) {
    const hub = status.hub;
    Text("hub-name", "(" + hub.roleName + ", pid " + hub.pid + ")");
    Text("role", hub.roleName);
    Text("hub-address", hub.state + " (" + hub.hubAddress + ")");
    Text("hub-since", Time(hub.since) + (hub.reason ? ", " + hub.reason : ""));
    const slave = hub.role === 2;
    $("main-fact").hidden = !slave;
    if (slave)
      Text("main-hub", typeof hub.mainOnline === "boolean"
                           ? (hub.mainOnline ? "online" : "offline")
                           : hub.state === "standby" ? "online (this hub stands by)"
                                                     : "offline (this hub relays)");
    const app = status.application;
    Text("application", app.connected ? (app.peer || "connected") : "none connected");
    Text("application-since", Time(app.since));
    for (const row of status.slots) ShowBall(row);
    ShowRows(status.slots);
  }

  function Answered() {
    lastAnswer = Date.now();
    lostSince = 0;
    document.body.classList.remove("lost");
    const answer = $("answer");
    answer.className = "live";
    answer.setAttribute("role", "status");
    Text("answer", "The hub answers.");
    Text("updated", Time(new Date(lastAnswer).toISOString()));
  }

  function Lost(why) {
    if (!lostSince) lostSince = Date.now();
    document.body.classList.add("lost");
    const answer = $("answer");
    answer.className = "lost";
    answer.setAttribute("role", "alert");
    Text("answer", "The hub does not answer (" + why + ") since " +
                   Time(new Date(lostSince).toISOString()) +
                   ". What is shown is from " +
                   (lastAnswer ? Time(new Date(lastAnswer).toISOString()) : "no answer at all") +
                   ".");
  }

  async function Poll() {
    const started = Date.now();
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), kAnswerWithinMs);
    try {
      const reply = await fetch("/status.json", {cache: "no-store", signal: abort.signal});
      if (!reply.ok) throw new Error("HTTP " + reply.status);
      Show(await reply.json());
      Answered();
    } catch (e) {
      Lost(e.name === "AbortError" ? "no answer within " + kAnswerWithinMs / 1000 + " s"
                                   : e.message || String(e));
    } finally {
      clearTimeout(timer);
      setTimeout(Poll, Math.max(0, kEveryMs - (Date.now() - started)));
    }
  }

  MakeBalls();
  Poll();
})();
)page";

// The page's style: the balls in the window's icon colours; wide screens get a larger font, a
// phone one card per slot instead of the table's columns.
constexpr std::string_view kStyle = R"page(:root {
  --bg: #f4f6f4; --fg: #142014; --muted: #4d5d4d; --card: #ffffff; --line: #c9d3c9;
  --warn-bg: #8a1010; --warn-fg: #ffffff; --focus: #1a5fd0;
  font-family: system-ui, "DejaVu Sans", sans-serif;
  font-size: 100%;
}
@media (prefers-color-scheme: dark) {
  :root { --bg: #101510; --fg: #e4ece4; --muted: #a3b3a3; --card: #1a221a; --line: #344234;
          --focus: #7fb0ff; }
}
* { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--fg); line-height: 1.4; }
header, main, footer { max-width: 110rem; margin: 0 auto; padding: 0 1rem; }
h1 { font-size: 1.4rem; margin: 1rem 0 0.5rem; }
h2 { font-size: 1.1rem; margin: 1.2rem 0 0.5rem; }
#hub-name { font-weight: normal; color: var(--muted); }
#answer { margin: 0.5rem 0; padding: 0.5rem 0.75rem; border-radius: 0.3rem;
          border: 1px solid var(--line); background: var(--card); }
#answer.lost { background: var(--warn-bg); color: var(--warn-fg); border-color: var(--warn-bg);
               font-weight: bold; }
body.lost main { opacity: 0.55; }
.facts { display: grid; grid-template-columns: repeat(auto-fill, minmax(14rem, 1fr));
         gap: 0.5rem; margin: 0; }
.facts div { background: var(--card); border: 1px solid var(--line); border-radius: 0.3rem;
             padding: 0.4rem 0.6rem; }
.facts dt { font-size: 0.85rem; color: var(--muted); }
.facts dd { margin: 0; font-weight: 600; overflow-wrap: anywhere; }
.balls { list-style: none; margin: 0 0 1rem; padding: 0.5rem; display: flex; flex-wrap: wrap;
         gap: 0.35rem; background: var(--card); border: 1px solid var(--line);
         border-radius: 0.3rem; }
.balls a { display: flex; flex-direction: column; align-items: center; min-width: 2.6rem;
           padding: 0.2rem; color: var(--fg); text-decoration: none; border-radius: 0.3rem;
           font-size: 0.8rem; }
.balls a:hover { background: var(--bg); }
.balls li.hb7000 { margin-left: 0.6rem; padding-left: 0.6rem; border-left: 1px solid var(--line); }
.ball { display: block; width: 2rem; height: 2rem; border-radius: 50%; margin-top: 0.15rem; }
.ball.up { background: radial-gradient(circle at 37% 32%, #ffffff 0, #b6ff9c 12%, #34e01c 45%,
           #0b7a06 100%); border: 1px solid #075a04; }
.ball.seen { background: radial-gradient(circle at 37% 32%, #ffffff 0, #ffb0a0 12%, #e8201a 45%,
             #7a0604 100%); border: 1px solid #5a0403; }
.ball.down { background: #1e4a1c; border: 1px solid #112b10; }
a:focus-visible, [tabindex]:focus-visible { outline: 3px solid var(--focus); outline-offset: 2px; }
table { width: 100%; border-collapse: collapse; background: var(--card);
        border: 1px solid var(--line); }
caption { text-align: left; color: var(--muted); font-size: 0.85rem; padding: 0.3rem 0; }
th, td { padding: 0.35rem 0.5rem; border-bottom: 1px solid var(--line); text-align: left;
         vertical-align: top; }
thead th { font-size: 0.85rem; color: var(--muted); }
.n { text-align: right; font-variant-numeric: tabular-nums; }
tbody tr:target { outline: 3px solid var(--focus); outline-offset: -3px; }
td.state::before { content: ""; display: inline-block; width: 0.7rem; height: 0.7rem;
                   border-radius: 50%; margin-right: 0.35rem; vertical-align: -0.05rem; }
td.state.up::before { background: #34e01c; }
td.state.seen::before { background: #e8201a; }
td.state.down::before { background: #1e4a1c; }
footer { color: var(--muted); font-size: 0.85rem; padding-bottom: 1rem; }
@media (min-width: 100rem) { :root { font-size: 112.5%; } }
/* A phone: every row of the table becomes a card of label and value. */
@media (max-width: 44rem) {
  table, thead, tbody, tr, th, td, caption { display: block; }
  table { border: 0; background: none; }
  thead tr { position: absolute; width: 1px; height: 1px; overflow: hidden;
             clip-path: inset(50%); }
  tbody tr { background: var(--card); border: 1px solid var(--line); border-radius: 0.3rem;
             margin-bottom: 0.5rem; padding: 0.3rem 0; }
  td { display: flex; justify-content: space-between; gap: 1rem; border: 0;
       padding: 0.15rem 0.6rem; text-align: right; }
  td::after { content: none; }
  td[data-label]::before { content: attr(data-label); color: var(--muted); text-align: left; }
  td.state::before { content: attr(data-label); width: auto; height: auto; border-radius: 0;
                     background: none; margin: 0; display: inline; }
  td.state.up::before, td.state.seen::before, td.state.down::before { background: none; }
  td.state.up, td.state.seen, td.state.down { font-weight: 600; }
  td.slot { font-weight: bold; }
}
)page";

constexpr std::array<std::pair<std::string_view, StatusPageFile>, 3> kFiles{{
    {"/", {"text/html; charset=utf-8", kPage}},
    {"/status.js", {"text/javascript; charset=utf-8", kScript}},
    {"/status.css", {"text/css; charset=utf-8", kStyle}},
}};

} // namespace

const StatusPageFile* FindStatusPageFile(std::string_view path) {
    for (const auto& [name, file] : kFiles)
        if (name == path)
            return &file;
    return nullptr;
}

} // namespace svc
