// One event stream for all of a browser's pages of this viewer. A browser
// opens at most six connections to one host: with a stream held by each
// page, six pages would leave none for their envelope requests and a seventh
// would never load. Each page gets the listing when it connects, then the
// changes as they come.
"use strict";
const ports = new Set();
let listing = null;  // { dir, version, gone, recs: Map name -> entry }
let connected = false;

// Newest first: by time stamp, then by the -N suffix (none counts as 1), as
// the viewer sorts its listing.
function suffix(n) { return n.length > 21 ? Number(n.slice(18, -4)) : 1; }
function byNewest(x, y) {
  const a = x.name, b = y.name;
  const s = a.slice(0, 17), t = b.slice(0, 17);
  if (s !== t) return s > t ? -1 : 1;
  if (suffix(a) !== suffix(b)) return suffix(b) - suffix(a);
  return a < b ? -1 : a > b ? 1 : 0;
}

function snapshot() {
  return { dir: listing.dir, version: listing.version, gone: listing.gone,
    recordings: [...listing.recs.values()].sort(byNewest) };
}

function post(msg) { for (const p of ports) p.postMessage(msg); }

function connect() {
  const es = new EventSource("/api/events?changes=1");
  es.addEventListener("recordings", (ev) => {
    const d = JSON.parse(ev.data);
    listing = { dir: d.dir, version: d.version, gone: d.gone, recs: new Map(d.recordings.map((r) => [r.name, r])) };
    connected = true;
    post({ type: "recordings", data: d });
  });
  es.addEventListener("changes", (ev) => {
    const d = JSON.parse(ev.data);
    if (!listing) return;
    for (const r of d.recordings) listing.recs.set(r.name, r);
    for (const n of d.removed) listing.recs.delete(n);
    listing.version = d.version;
    connected = true;
    post({ type: "changes", data: d });
  });
  // the capture files changed: each page fetches their listing itself
  es.addEventListener("captures", (ev) => post({ type: "captures", data: JSON.parse(ev.data) }));
  es.onerror = () => {
    connected = false;
    post({ type: "lost" });
    // a refusal (too many streams) is not retried by the browser itself
    if (es.readyState === EventSource.CLOSED) setTimeout(connect, 5000);
  };
}

onconnect = (e) => {
  const port = e.ports[0];
  ports.add(port);
  port.onmessage = (m) => { if (m.data === "bye") ports.delete(port); };
  port.start();
  if (listing) port.postMessage({ type: "recordings", data: snapshot() });
  if (listing && !connected) port.postMessage({ type: "lost" });
};

connect();
