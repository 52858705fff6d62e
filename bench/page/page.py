"""Ours' page under a flood of frames beside a reference page in the same program and window,
and beside the same reference page outside the program.

The program is the benchmark's build of it: ours' page as shipped, and beside it, at
/bench/reference.html, a reference page of plain DOM that takes the same events through the same
bridge and shows the same rows, sized as they are drawn and with ours' rows beyond the view (see
reference/reference.ts). The plain page is that reference page in the engine's own MiniBrowser,
its log where ours has it in a view as large, fed the same floods by a local server
(plain_server.py: each read of the peer one frame, stamped as the backend stamps it, and the
batches as Server-Sent Events): what the program adds to a page's cost shows against it. Each
round starts the program (or MiniBrowser and the server) afresh under its own Xvfb for each page
in turn, which page goes first turning from round to round; figures are the medians of the
rounds, each beside the machine load (/proc/loadavg, one minute) at its runs.

Each set of rounds runs with each renderer: compositing off, as the window tests draw, and the
engine's default, as a user's desktop without a GPU driver draws (compositing through Mesa's
software GL); and in each phase: idle (the machine as it is) and loaded (busy processes of the
benchmark's own beside whatever else runs, as many as bring the load average to the loaded
phase's target, started a while before so that it has risen, and topped up or cut before each
flood as the rest of the machine's load comes and goes).

Floods, each into the shown one of two TCP client tabs (the other tab stays empty), each after
half a second of the same traffic and a pause of 2 s:
  small  one small frame per event, at 1,000 and 10,000 frames/s;
  large  a peer's 5 ms bursts of 40-byte lines, each burst one frame (about 2 KB at
         10,000 lines/s) that wraps to dozens of lines, at 1,000 and 10,000 lines/s.
Measured in the page, from the moment a frame event reaches it:
  - inside the flood (from its start, for its length): the longest pause between animation
    frames (their timestamps); the frames in which the log's drawn content changed (the rows in
    the document or where they stand, read at each animation frame: a frame the engine painted
    with something new in the log), per second; and the animation-frame callbacks per second,
    which the engine also runs where nothing changed; the CPU the web process used, in cores;
  - bytes taken to row drawn: from the frame's own time stamp (the wall clock when the backend
    took its bytes, which the page and the program share) until the frame's row is the newest row
    in the log (its sequence number), read at each animation frame; p95 and the longest, over
    every frame of the flood, also those taken after it; and its two parts: until the page's
    listener had the frame (p50, p95), and from there until the row was drawn (p95);
  - what reached the page: frame events per second and frames the backend reported dropped; and
    per event, as the backend reads more at once while a page is busy: the web process's CPU and
    the events a drawn frame took;
  - once the flood has been taken: animation-frame callbacks per second at rest with that tab
    shown, and the time from a click on its tab (from the other one) until the frame after it
    has been drawn.
The Modbus poll page (32 devices x 125 registers, 50 ms scan; see modbus_poll.py) is measured
against a bare loop of the same reads on the bridge in the same window, on the reference page:
reads per second, and the longest frame gap of each; and against the same loop keeping the
pace the page's scheduler keeps (modbus_poll.PACED_LOOP), which is as fast as the page could
poll if taking an answer cost it nothing. It runs idle, with compositing off.

usage: /usr/bin/python3 page.py <program> <bench_page_flood> <modbus_test_server> [quick]
                                [rounds=N] [seconds=S] [cases=small:1000,large:10000,...]
                                [renderers=off,default] [phases=idle,loaded] [load=L]
                                [settle=S] [modbus=0] [diag=1] [ui=JSON] [css=TEXT]
                                [plain=PAGE]
       quick: one round (a full run has three); seconds: the length of each flood (default 6).
       renderers, phases: which of them to run (default all).
       load: the load average the loaded phase keeps to (default 12.5); settle: the seconds its
       busy processes run at least before its first flood (default 75; then until the load
       average is within a fifth of the target, two minutes at most).
       diag: where the time of each flood went, printed after its round (see DIAG), and the
       busiest threads of the program and its web processes.
       ui: display preferences for ours' page, as stored, e.g. ui='{"rightOpen":false}'.
       css: a style sheet added to ours' page before each flood, to see what a part of it costs,
       e.g. css='.log{border-radius:0}' (without spaces in BENCH_PAGE_ARGS).
       plain: the reference page as built (default: pages/bench/reference.html beside <program>).
       The options may also come in BENCH_PAGE_ARGS, as through the build tool.
"""

import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "harness"))
import desktop  # noqa: E402
import modbus_poll  # noqa: E402

REFERENCE = "tarnwick://localhost/bench/reference.html"
# The plain page: the same reference page in the engine's own small browser, outside the program,
# fed by a local server (plain_server.py); a cost the program adds to a page shows against it.
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
PLAIN_PAGE = None  # the reference page as built for the program, which the server serves
LINE_LENGTH = 40
SMALL_FRAME = len("frame 0000000000\n")  # as the peer writes them
CASES = [("small", 1000), ("small", 10000), ("large", 1000), ("large", 10000)]
ARMS = ("ours", "reference", "plain")
REST_SECONDS = 3
# How the engine draws the window: as the window tests have it, or as a user's desktop without a
# GPU driver does (compositing through Mesa's software GL).
RENDERERS = {"off": "compositing off", "default": "the engine's default renderer"}
DIAGNOSE = False
UI_SETTINGS = None
OURS_CSS = None

PROBE = r"""
const probe = {
  // measuring: inside the flood, from its start for its length; taking: from its start until
  // what reached the page has been taken.
  measuring: false, taking: false, until: 0, last: 0, maxGap: 0, callbacks: 0, redrawn: 0,
  drawnAs: '', started: 0, ended: 0, events: 0, bytes: 0, dropped: 0, states: {},
  // the shown tab's rows: arrival time by sequence number, and how far the rows have caught up
  shown: null, rowT: [], rowBase: 0, rowHead: 0, rowHist: null, rowMax: 0, measureStart: Infinity,
  rest: null,
  // and when the backend took each of them (the frame's own time stamp, on the wall clock the
  // page and the program share): from then until the row is drawn
  takenT: [], takenHist: null, takenMax: 0,
  // and from then until the page's listener had it: what the way to the page takes
  reachedHist: null,
};
const BIN = 0.5, BINS = 60000;  // latency histogram in 0.5 ms bins up to 30 s
probe.rowHist = new Uint32Array(BINS);
probe.takenHist = new Uint32Array(BINS);
probe.reachedHist = new Uint32Array(BINS);
// A frame's time stamp is the local time of day, HH:MM:SS.mmm: as a time on the wall clock, on
// the day that puts it nearest to now.
const DAY = 86400000;
function takenAt(ts) {
  const m = /^(\d\d):(\d\d):(\d\d)\.(\d\d\d)$/.exec(ts);
  if (!m) return NaN;
  const midnight = new Date().setHours(0, 0, 0, 0), now = Date.now();
  let t = midnight + ((Number(m[1]) * 60 + Number(m[2])) * 60 + Number(m[3])) * 1000 + Number(m[4]);
  if (t - now > DAY / 2) t -= DAY;
  else if (now - t > DAY / 2) t += DAY;
  return t;
}
function record(hist, lat) {
  hist[Math.min(BINS - 1, Math.max(0, Math.floor(lat / BIN)))]++;
}
function tick(ts) {
  const rows = document.querySelectorAll('.rows .frame');
  if (probe.measuring) {
    // A pause that began inside the flood counts whole, wherever it ends; the first one begins
    // with the flood.
    probe.maxGap = Math.max(probe.maxGap, ts - probe.last);
    probe.last = ts;
    if (ts >= probe.until) {
      probe.measuring = false;
    } else {
      probe.callbacks++;
      if (redrawn(rows)) probe.redrawn++;
    }
  }
  if (probe.taking) rowsCaughtUp(rows);
  if (probe.rest) probe.rest.callbacks++;
  requestAnimationFrame(tick);
}
// Whether what the log draws changed since the last animation frame: the rows in the document
// (both pages mark each with its sequence number) and the heights of the spacers around them,
// which fix where the rows stand. Read without a layout, so the probe adds none. A change seen
// here was painted in the update that followed the last callback or is in the one after this.
function redrawn(rows) {
  const spacers = document.querySelectorAll('.rows .rows-spacer');
  const first = rows[0], last = rows[rows.length - 1];
  const now = [rows.length, first?.dataset.seq, last?.dataset.seq,
               spacers[0]?.style.height, spacers[spacers.length - 1]?.style.height].join(' ');
  if (now === probe.drawnAs) return false;
  probe.drawnAs = now;
  return true;
}
// The newest row drawn carries the sequence number of the newest frame that reached the screen;
// a tab numbers its frames from 0 in arrival order, as the probe counts them.
function rowsCaughtUp(rows) {
  const last = rows[rows.length - 1];
  if (!last || probe.shown === null) return;
  const seq = Number(last.dataset.seq), now = performance.now(), wall = Date.now();
  while (probe.rowBase + probe.rowHead <= seq && probe.rowHead < probe.rowT.length) {
    const taken = probe.takenT[probe.rowHead];
    const arrived = probe.rowT[probe.rowHead++];
    // Rows drawn before the flood began are not part of it.
    if (arrived < probe.measureStart) continue;
    const lat = now - arrived;
    record(probe.rowHist, lat);
    if (lat > probe.rowMax) probe.rowMax = lat;
    const since = wall - taken;
    record(probe.takenHist, since);
    if (since > probe.takenMax) probe.takenMax = since;
  }
  if (probe.rowHead > 4096) {
    probe.rowT.splice(0, probe.rowHead); probe.takenT.splice(0, probe.rowHead);
    probe.rowBase += probe.rowHead; probe.rowHead = 0;
  }
}
probe.start = (ms) => {
  probe.measureStart = probe.started = probe.last = performance.now();
  probe.until = probe.started + ms;
  redrawn(document.querySelectorAll('.rows .frame'));
  probe.measuring = probe.taking = true;
};
// A page that drew no frame since the flood's end is still in the pause that began at its last.
probe.stop = () => {
  if (probe.measuring) probe.maxGap = Math.max(probe.maxGap, performance.now() - probe.last);
  probe.measuring = probe.taking = false;
};
// Runs `act`, then resolves with the time from now until the frame after it has been drawn.
probe.timeToDrawn = (act) => new Promise((resolve) => {
  const t0 = performance.now();
  setTimeout(() => {
    act();
    requestAnimationFrame(() => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => resolve(performance.now() - t0);
      ch.port2.postMessage(0);
    });
  }, 0);
});
probe.restFor = (ms) => new Promise((resolve) => {
  probe.rest = { callbacks: 0 };
  setTimeout(() => {
    const n = probe.rest.callbacks; probe.rest = null; resolve(n * 1000 / ms);
  }, ms);
});
probe.quantile = (q, hist = probe.rowHist) => {
  let total = 0; for (const c of hist) total += c;
  let seen = 0;
  for (let i = 0; i < BINS; i++) { seen += hist[i]; if (seen >= q * total) return (i + 1) * BIN; }
  return null;
};
requestAnimationFrame(tick);
window.__TARNWICK__.listen('session://frame', (e) => {
  const f = e.payload;
  if (f.session_id !== probe.shown) return;
  probe.rowT.push(performance.now());
  const taken = takenAt(f.ts);
  probe.takenT.push(taken);
  if (!probe.taking) return;
  record(probe.reachedHist, Date.now() - taken);
  probe.events++;
  probe.bytes += f.bytes.length;
  const m = /^接收过快，已丢弃 (\d+) 帧$/.exec(f.text || '');
  if (m) probe.dropped += Number(m[1]);
});
window.__TARNWICK__.listen('session://state', (e) => { probe.states[e.payload.session_id] = e.payload.state; });
window.__probe = probe;
"""

# Where the time of the flood goes, with diag=1: the script of the animation-frame callbacks, and
# the layout that reads and writes of it forced inside them; the engine's own update after them
# (until a message posted in the first callback is delivered: style and layout, and paint where it
# falls there); the timer tasks with the microtasks they queue, and the layout left pending after
# each; the deliveries of event batches; the changes to the document by region; the frame scripts
# through the flood; when the engine's collector ran; and the five longest gaps with what ran in
# each.
DIAG = r"""
const diag = {raf: [0, 0], update: [0, 0], timer: [0, 0], deliver: [0, 0],
              layoutAfterTimer: [0, 0], frames: [], tasks: [], mutations: {}};
const add = (slot, ms) => { slot[0] += ms; slot[1] = Math.max(slot[1], ms); };
const measuring = () => window.__probe.measuring;
const rafOf = window.requestAnimationFrame.bind(window);
let frame = null;
// Reads and writes of the layout that make the engine lay out at once, inside the frame script.
const forcing = [[Element.prototype, ['scrollTop', 'scrollHeight', 'clientHeight', 'clientWidth']],
                 [HTMLElement.prototype, ['offsetHeight', 'offsetWidth']]];
// Counted inside the frame callbacks only; the probe's own reads are not.
let inFrame = false;
const timedLayout = (fn) => function (...args) {
  if (!inFrame) return fn.apply(this, args);
  const t0 = performance.now();
  try { return fn.apply(this, args); } finally {
    if (measuring() && frame) frame.forced += performance.now() - t0;
  }
};
const offsetHeightOf = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'offsetHeight').get;
for (const [proto, names] of forcing) for (const name of names) {
  const d = Object.getOwnPropertyDescriptor(proto, name);
  Object.defineProperty(proto, name, {...d, get: d.get && timedLayout(d.get),
                                      set: d.set && timedLayout(d.set)});
}
for (const name of ['scrollTo', 'getBoundingClientRect'])
  Element.prototype[name] = timedLayout(Element.prototype[name]);
// One small object a frame, young when it dies: the collector that takes it runs after that
// frame began and before the callback, so a collection shows as a batch of these at once, marked
// on the newest frame it took.
let pendingCollected = [];
const collections = new FinalizationRegistry((index) => {
  if (pendingCollected.length === 0) queueMicrotask(() => {
    const newest = Math.max(...pendingCollected);
    if (diag.frames[newest]) diag.frames[newest].collected += pendingCollected.length;
    pendingCollected = [];
  });
  pendingCollected.push(index);
});
const channel = new MessageChannel();
channel.port1.onmessage = () => {
  if (!measuring() || !frame) return;
  frame.update = performance.now() - frame.start - frame.raf;
  add(diag.update, frame.update);
};
// Who asks for animation frames, in the flood and at rest: the function that asked, by name.
diag.requesters = {flood: {}, rest: {}};
const requester = () => {
  const at = window.__probe.measuring ? 'flood' : window.__probe.rest ? 'rest' : null;
  if (!at) return;
  const name = callerOf(3);
  diag.requesters[at][name] = (diag.requesters[at][name] || 0) + 1;
};
window.requestAnimationFrame = (cb) => (requester(), rafOf((ts) => {
  const t0 = performance.now();
  if (!frame || ts !== frame.ts) {
    const arrived = window.__probe.rowBase + window.__probe.rowT.length;
    const drawn = document.querySelectorAll('.rows .frame');
    frame = {ts, start: t0, raf: 0, update: 0, forced: 0, arrived, collected: 0,
             rows: drawn.length, newest: Number(drawn[drawn.length - 1]?.dataset.seq ?? -1)};
    if (measuring()) {
      diag.frames.push(frame);
      collections.register({}, diag.frames.length - 1);
    }
    channel.port2.postMessage(0);
  }
  inFrame = true;
  try { cb(ts); } finally {
    inFrame = false;
    const ms = performance.now() - t0;
    frame.raf += ms;
    if (measuring()) add(diag.raf, ms);
  }
}));
// Queued behind what the task's own microtasks queued (a render among them).
// The timer tasks by the function that set them: count, total and longest ms.
diag.timers = {};
const callerOf = (depth = 2) => ((new Error().stack || '').split('\n')[depth] || '?').replace(/@.*:(\d+):\d+$/, ':$1');
const task = (kind, t0, by) => queueMicrotask(() => {
  const ms = performance.now() - t0;
  if (!measuring()) return;
  add(diag[kind], ms);
  if (by) {
    const slot = (diag.timers[by] ??= [0, 0, 0]);
    slot[0]++; slot[1] += ms; slot[2] = Math.max(slot[2], ms);
  }
  diag.tasks.push([kind, t0, ms, by]);
  if (kind === 'timer' && ms > 1) {
    const l0 = performance.now();
    offsetHeightOf.call(document.documentElement);
    add(diag.layoutAfterTimer, performance.now() - l0);
  }
});
const timeoutOf = window.setTimeout.bind(window);
window.setTimeout = (cb, ms, ...rest) => {
  const by = callerOf();
  return timeoutOf(() => {
    const t0 = performance.now();
    try { if (typeof cb === 'function') cb(...rest); } finally { task('timer', t0, by); }
  }, ms);
};
let delivering = false;
window.__TARNWICK__.listen('session://frame', () => {
  if (delivering) return;
  delivering = true;
  queueMicrotask(() => { delivering = false; });
  task('deliver', performance.now());
});
const REGIONS =
  '.rows, .log-foot, .log-head, .history-list, .history, .inspector, .stage-main, .stage';
new MutationObserver((list) => {
  if (!measuring()) return;
  for (const m of list) {
    const el = m.target.nodeType === 1 ? m.target : m.target.parentElement;
    const region = el?.closest(REGIONS);
    const name = region ? region.className : el ? `${el.tagName}.${el.className}` : '?';
    diag.mutations[name] = (diag.mutations[name] || 0) + 1;
  }
}).observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});
diag.report = () => {
  const f = diag.frames, gaps = [], withTimer = [], without = [];
  const inGap = (i) => diag.tasks.filter(([, t0]) => t0 >= f[i - 1].start && t0 < f[i].start);
  for (let i = 1; i < f.length; i++) {
    const gap = f[i].ts - f[i - 1].ts;
    gaps.push([gap, i]);
    (inGap(i).some(([k, , ms]) => k === 'timer' && ms > 1) ? withTimer : without).push(gap);
  }
  gaps.sort((a, b) => b[0] - a[0]);
  const mean = (a) => a.length ? (a.reduce((x, y) => x + y, 0) / a.length).toFixed(1) : '-';
  const sum = (tasks, kind) => tasks.filter((t) => t[0] === kind).reduce((s, t) => s + t[2], 0);
  const since = (t) => (t - window.__probe.started).toFixed(0);
  // The frame scripts by half second of the flood: mean/longest.
  const halves = {};
  for (const fr of f) {
    (halves[Math.floor((fr.start - window.__probe.started) / 500)] ??= []).push(fr.raf);
  }
  const timeline = 'frame script by half second, mean/longest ms: ' + Object.entries(halves)
    .map(([h, a]) => `${h * 0.5}s ${mean(a)}/${Math.max(...a).toFixed(0)}`).join(', ');
  const worst = gaps.slice(0, 5).map(([gap, i]) => {
    const tasks = inGap(i), a = f[i - 1];
    return `gap ${gap.toFixed(0)} ms at ${since(a.start)} ms, ${a.arrived} frames in: ` +
      `frame script ${a.raf.toFixed(0)} (forced layout ${a.forced.toFixed(0)}), ` +
      `update ${a.update.toFixed(0)}, rows drawn ${f[i].rows} (${f[i].newest - a.newest} new), ` +
      `collected by ${[a, f[i]].map((x) => x.collected).join('/')}, ` +
      `timers ${sum(tasks, 'timer').toFixed(0)}, deliveries ${sum(tasks, 'deliver').toFixed(0)}, ` +
      `next frame script ${f[i].raf.toFixed(0)}`;
  });
  const forced = f.reduce((s, x) => s + x.forced, 0);
  const spread = (name, a) => {
    const b = [...a].sort((x, y) => x - y);
    const at = (q) => b[Math.min(b.length - 1, Math.floor(q * b.length))]?.toFixed(0);
    return `${name} ${[0.5, 0.9, 0.99, 1].map(at).join('/')}`;
  };
  const spreads = 'p50/p90/p99/max ms: ' + [spread('frame script', f.map((x) => x.raf)),
    spread('update', f.map((x) => x.update)), spread('forced layout', f.map((x) => x.forced)),
    spread('gap', gaps.map((g) => g[0]))].join(', ');
  const marks = f.map((x, i) => [x, i]).filter(([x]) => x.collected > 0);
  const collected = `collections seen: ${marks.length}, at ` +
    marks.map(([x, i]) => `${since(x.start)} ms (gap after ${(f[i + 1] ? f[i + 1].ts - x.ts : 0)
      .toFixed(0)})`).join(', ');
  // The three frames before the longest gap and the tasks between them, in order, from the start
  // of the flood: what led up to it.
  const before = [];
  if (gaps.length) {
    const i = gaps[0][1];
    for (let j = Math.max(0, i - 3); j <= i; j++) {
      const x = f[j];
      before.push(`frame at ${since(x.start)}: script ${x.raf.toFixed(0)} (forced layout ` +
                  `${x.forced.toFixed(0)}), update ${x.update.toFixed(0)}`);
      if (j < i) for (const [k, t0, ms, by] of diag.tasks.filter(([, t]) => t >= x.start && t < f[j + 1].start))
        before.push(`${k}${by ? ' ' + by : ''} at ${since(t0)}: ${ms.toFixed(1)}`);
    }
  }
  return [spreads, `forced layout in frame scripts: ${forced.toFixed(0)} ms`, collected,
          'before the longest gap: ' + before.join('; '),
          `gaps with a timer task: ${withTimer.length}, mean ${mean(withTimer)} ms; ` +
          `without: ${without.length}, mean ${mean(without)} ms`, timeline, ...worst];
};
window.__diag = diag;
"""


def thread_times(desk):
    """CPU seconds so far of each thread of the program and its web processes, by process and
    thread name (threads of one name summed)."""
    tick = os.sysconf("SC_CLK_TCK")
    times = {}
    for pid in [desk.app_pid] + desktop.child_pids(desk.app_pid):
        try:
            with open(f"/proc/{pid}/comm") as f:
                process = f.read().strip()
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{pid}/task/{task}/stat") as f:
                    name, fields = f.read().rsplit(")", 1)
            except OSError:
                continue
            # Pools of threads (llvmpipe-0, llvmpipe-1, ...) as one.
            key = (process, re.sub(r"-?\d+$", "", name.split("(", 1)[1]))
            utime, stime = fields.split()[11:13]
            times[key] = times.get(key, 0) + (int(utime) + int(stime)) / tick
    return times


def cpu_between(before, after, seconds):
    """CPU used per second of the flood: each process's total, and its busiest threads."""
    used = {key: (after[key] - before.get(key, 0)) / seconds for key in after}
    processes = {}
    for (process, _), value in used.items():
        processes[process] = processes.get(process, 0) + value
    threads = sorted(((v, f"{p}/{t}") for (p, t), v in used.items() if v > 0.01), reverse=True)
    return processes, threads[:6]


def load():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def ours_tabs(driver):
    for _ in range(2):
        desktop.wait_until(lambda: driver.find_elements("css selector", ".tab-add"), 20,
                           "the page")[0].click()
        desktop.wait_until(lambda: driver.find_elements(
            "css selector", ".kind-menu [role=menuitem]"), 5, "the kind menu")[0].click()
    # The tab element's React key is its session id.
    return desktop.wait_until(lambda: (lambda ids: ids if len(ids) == 2 else None)(
        driver.execute_script("""
            return [...document.querySelectorAll('.tab')].map(el => {
              const k = Object.keys(el).find(k => k.startsWith('__reactFiber$'));
              return el[k].key;
            });""")), 5, "two tabs")


def ours_geometry():
    """Where ours' log is in its window with two tabs open, and the size of the page's view:
    the other pages lay their log out there, in a view as large."""
    desk = desktop.Desktop()
    try:
        if UI_SETTINGS:
            desk.driver.execute_script("localStorage.setItem('quillmoor.ui', arguments[0]);",
                                       UI_SETTINGS)
            desk.driver.refresh()
        ours_tabs(desk.driver)
        return desktop.wait_until(lambda: desk.driver.execute_script("""
            const r = document.querySelector('.rows')?.getBoundingClientRect();
            return r && r.height > 0 ? [[r.left, r.top, r.width, r.height].map(Math.round),
                                        [innerWidth, innerHeight]] : null;"""), 10, "the log")
    finally:
        desk.stop()


def open_reference(desk, rect, url=REFERENCE):
    """The reference page, its log where ours has it; its two tabs, the second one shown."""
    driver = desk.driver
    left, top, width, height = rect
    driver.get(f"{url}?left={left}&top={top}&width={width}&height={height}")
    desktop.wait_until(lambda: driver.execute_script("return !!window.__reference"), 20,
                       "the reference page")
    return driver.execute_script(
        "return [window.__reference.addTab(), window.__reference.addTab()];")


class PlainBrowser(desktop.Desktop):
    """Xvfb, WebKitWebDriver and the engine's MiniBrowser, as Desktop has them for the program,
    its window sized so that the page has the room ours has."""

    def __init__(self, viewport):
        self.viewport = viewport
        super().__init__(binary=MINIBROWSER)

    def _start(self):
        self.xvfb = desktop.Xvfb()
        self.env = desktop.isolated_env(self.root, self.xvfb.display)
        self._log = open(os.path.join(self.root, "webdriver.log"), "wb")
        self.driver = self._new_session(self._start_driver(self._log))
        self.driver.set_script_timeout(desktop.WAIT)
        self.app_pid = desktop.wait_until(lambda: self._program_pid(), 30, "MiniBrowser's process")
        width, height = self.viewport
        for _ in range(3):
            inner = self.driver.execute_script("return [innerWidth, innerHeight];")
            if inner[0] >= width and inner[1] >= height:
                break
            size = self.driver.get_window_size()
            self.driver.set_window_size(size["width"] + width - inner[0],
                                        size["height"] + height - inner[1])

    def _new_session(self, port):
        options = desktop.Options()
        options.binary_location = MINIBROWSER
        options.add_argument("--automation")
        options.set_capability("browserName", "MiniBrowser")
        desktop.RemoteConnection.set_timeout(desktop.SESSION_LIMIT)
        try:
            return desktop.webdriver.Remote(command_executor=f"http://127.0.0.1:{port}",
                                            options=options)
        finally:
            desktop.RemoteConnection.set_timeout(desktop.CALL_LIMIT)


def run(arm, size, rate, seconds, flood_binary, rect, viewport):
    """One flood of the shown tab; returns the page's figures."""
    args = [flood_binary, str(rate), str(seconds), "1"]
    if size == "large":
        args.append(str(LINE_LENGTH))
    flood = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    desk = None
    server = None
    started_load = load()
    try:
        port = int(re.match(r"port (\d+)", flood.stdout.readline()).group(1))
        if arm == "plain":
            server = subprocess.Popen([sys.executable, os.path.join(HERE, "plain_server.py"),
                                       PLAIN_PAGE], stdout=subprocess.PIPE, text=True)
            served = int(re.match(r"port (\d+)", server.stdout.readline()).group(1))
            desk = PlainBrowser(viewport)
        else:
            desk = desktop.Desktop()
        driver = desk.driver
        if arm == "plain":
            other, shown = open_reference(desk, rect,
                                          f"http://127.0.0.1:{served}/reference.html")
        elif arm == "ours":
            if UI_SETTINGS:
                driver.execute_script("localStorage.setItem('quillmoor.ui', arguments[0]);",
                                      UI_SETTINGS)
                driver.refresh()
            other, shown = ours_tabs(driver)
            if OURS_CSS:
                driver.execute_script(
                    "const style = document.createElement('style');"
                    "style.textContent = arguments[0]; document.head.append(style);", OURS_CSS)
        else:
            other, shown = open_reference(desk, rect)
        driver.execute_script(PROBE + (DIAG if DIAGNOSE else "") +
                              "window.__probe.shown = arguments[0];", shown)
        outcome = desk.call("""
            window.__TARNWICK__.invoke('session_open', {request: {id: arguments[0],
              config: {kind: 'tcp_client', host: '127.0.0.1', port: arguments[1]}}})
              .then(() => done('ok'), e => done(String(e)));""", shown, port)
        assert outcome == "ok", outcome
        desktop.wait_until(lambda: driver.execute_script(
            "return window.__probe.states[arguments[0]] === 'connected';", shown), 10,
            "the session connected")
        # Half a second of the same traffic first, then a pause: what the engine and the page do
        # only once (compiling script, the log's first rows, its first scroll) is not what a
        # flood costs, and the first seconds of a freshly loaded page are not what a user floods.
        flood.stdin.write("warm\n")
        flood.stdin.flush()
        assert flood.stdout.readline().startswith("warmed"), "the peer's warm-up"
        time.sleep(2)
        driver.execute_script("window.__probe.start(arguments[0]);", seconds * 1000)
        cpu_before = thread_times(desk)
        flood.stdin.write("go\n")
        flood.stdin.flush()
        sent = int(flood.stdout.readline().split()[1])
        processes, threads = cpu_between(cpu_before, thread_times(desk), seconds)
        # The page may still be taking what reached it: until a second brings no more events.
        deadline = time.monotonic() + 10
        seen = -1
        while time.monotonic() < deadline:
            now = driver.execute_script("return window.__probe.events;")
            if now == seen:
                break
            seen = now
            time.sleep(1)
        driver.execute_script("window.__probe.stop();")
        at_rest = desk.call("window.__probe.restFor(arguments[0]).then(done);",
                            REST_SECONDS * 1000)
        tab = ".tab .tab-main" if arm == "ours" else ".tab"
        switch_script = ("window.__probe.timeToDrawn(() => document.querySelectorAll("
                         "arguments[0])[arguments[1]].click()).then(done);")
        desk.call(switch_script, tab, 0)
        switch = desk.call(switch_script, tab, 1)
        result = driver.execute_script("""
            const p = window.__probe, seconds = (p.until - p.started) / 1000;
            return {maxGap: p.maxGap, redrawn: p.redrawn / seconds, callbacks: p.callbacks / seconds,
                    events: p.events, bytes: p.bytes, dropped: p.dropped,
                    rowP95: p.quantile(0.95), rowMax: p.rowMax,
                    takenP95: p.quantile(0.95, p.takenHist), takenMax: p.takenMax,
                    reachedP50: p.quantile(0.5, p.reachedHist),
                    reachedP95: p.quantile(0.95, p.reachedHist),
                    tabFrames: Math.min(5000, p.rowBase + p.rowT.length),
                    diag: window.__diag ? {...window.__diag, frames: null, tasks: null,
                                          report: window.__diag.report()} : null};""")
        if arm != "ours":
            result["missized"] = driver.execute_script("return window.__reference.missized();")
        result.update(cpu=processes.get("WebKitWebProces", 0), threads=threads,
                      sent=sent, rest=at_rest, switch=switch,
                      load=(started_load + load()) / 2)
        flood.stdin.write("end\n")
        flood.stdin.flush()
        return result
    finally:
        if desk is not None:
            desk.stop()
        if server is not None:
            desktop.stop_pid(server)
        try:
            flood.stdin.close()
        except OSError:
            pass
        desktop.stop_pid(flood)


def modbus_rounds(server_exe, rounds, seconds):
    """Ours' Modbus poll page against the bare bridge loop on the reference page, one window."""
    from selenium.webdriver.remote.file_detector import UselessFileDetector
    desk = desktop.Desktop()
    desk.driver.file_detector = UselessFileDetector()
    out = {"ours": [], "reference": [], "paced": []}
    try:
        desk.driver.execute_script(
            "localStorage.setItem('quillmoor.ui', JSON.stringify({lang: 'en'}))")
        arms = ("ours", "reference", "paced")
        for r in range(rounds):
            for arm in arms[r % 3:] + arms[:r % 3]:
                before = load()
                if arm == "ours":
                    desk.driver.get("tarnwick://localhost/")
                    rate, gap = modbus_poll.page_round(desk, server_exe, seconds)
                else:
                    loop = modbus_poll.BRIDGE_LOOP if arm == "reference" else modbus_poll.PACED_LOOP
                    rate, gap = bridge_on_reference(desk, server_exe, seconds, loop)
                out[arm].append({"reads": rate, "maxGap": gap, "load": (before + load()) / 2})
    finally:
        desk.stop()
    return out


def bridge_on_reference(desk, server_exe, seconds, loop):
    server = modbus_poll.Server(server_exe)
    try:
        d = desk.driver
        d.get(REFERENCE)
        desktop.wait_until(lambda: d.execute_script("return !!window.__reference"), 20,
                           "the reference page")
        d.execute_script(modbus_poll.PROBE)
        d.set_script_timeout(seconds + 60)
        rate = d.execute_async_script(loop, server.port, seconds,
                                      modbus_poll.DEVICES, modbus_poll.QUANTITY)
        if not isinstance(rate, (int, float)):
            raise RuntimeError(f"bridge loop failed: {rate}")
        return rate, d.execute_script("return window.__bench.maxGap")
    finally:
        server.stop()


def row(name, arms, unit, digits=0, ratio=True):
    """One line of the table: each arm's median (load at its runs), then ours over each other."""
    def median(runs):
        values = [v for v, _ in runs if v is not None]
        return statistics.median(values) if values else None
    cells = []
    for runs in arms:
        m = median(runs)
        figure = "-".rjust(9) if m is None else f"{m:9.{digits}f}"
        loads = f"{statistics.median(l for _, l in runs):4.1f}" if runs else "    "
        cells.append(f"{figure} {unit:<5} ({loads})")
    shares = []
    ours = median(arms[0])
    for runs in arms[1:]:
        other = median(runs)
        shares.append(f"{ours / other:.2f}x" if ratio and ours is not None and other else "-")
    print(f"  {name:<44} " + "  ".join(cells) + "  " + " ".join(f"{x:>6}" for x in shares))


def heading(what, arms=("ours", "reference", "plain")):
    print(f"\n{what}; (n.n) = load average at those runs")
    print(f"  {'':<44} " + "  ".join(f"{a:>23}" for a in arms) + "  " +
          " ".join(f"ours/{a.replace('reference', 'ref')}" for a in arms[1:]))


def report(results, seconds):
    for (renderer, phase), cases in results.items():
        if not cases:
            continue
        some = next(iter(cases.values()))["ours"]
        loads = [r["load"] for arms in cases.values() for a in ARMS for r in arms[a]]
        heading(f"{RENDERERS[renderer]}, {phase} (load {min(loads):.1f}-{max(loads):.1f}, "
                f"{os.cpu_count()} cores): medians of {len(some)} rounds, {seconds} s floods; "
                f"reference in the program, plain page in MiniBrowser")
        for (size, rate), arms in cases.items():
            unit = "frames/s" if size == "small" else "lines/s"
            print(f"== {size} frames, {rate} {unit} into the shown tab")

            def pick(key):
                return [[(r[key], r["load"]) for r in arms[a]] for a in ARMS]

            def per(f):
                return [[(f(r), r["load"]) for r in arms[a]] for a in ARMS]
            row("longest pause in the flood", pick("maxGap"), "ms")
            row("bytes taken to row drawn, p95", pick("takenP95"), "ms")
            row("bytes taken to row drawn, longest", pick("takenMax"), "ms")
            row("bytes taken to the page's listener, p50", pick("reachedP50"), "ms")
            row("bytes taken to the page's listener, p95", pick("reachedP95"), "ms")
            row("event to row drawn, p95", pick("rowP95"), "ms")
            row("frames with the log redrawn, in the flood", pick("redrawn"), "/s", 1)
            row("the web process's CPU, in the flood", pick("cpu"), "cores", 2)
            row("animation-frame callbacks, in the flood", pick("callbacks"), "/s", 1)
            # Under load the session may read several of the peer's writes at once: what counts
            # is what reached the page of what was sent, and the costs per event taken.
            row("frame events reached the page", per(lambda r: r["events"] / seconds), "/s")
            row("the web process's CPU per event", per(
                lambda r: 1e6 * r["cpu"] * seconds / r["events"] if r["events"] else None), "us")
            row("events per frame with the log redrawn", per(
                lambda r: r["events"] / seconds / r["redrawn"] if r["redrawn"] else None), "", 1)
            item = SMALL_FRAME if size == "small" else LINE_LENGTH
            row(f"{'frames' if size == 'small' else 'lines'} reached, of those sent",
                per(lambda r: 100 * r["bytes"] / item / r["sent"]), "%", 1)
            row("frames reported dropped", pick("dropped"), "", ratio=False)
            row("at rest, tab shown: callbacks", pick("rest"), "/s", 1)
            row("frames the tab holds", pick("tabFrames"), "", ratio=False)
            row("switch to the tab", pick("switch"), "ms")


def report_modbus(modbus):
    heading(f"medians of {len(modbus['ours'])} rounds of 5 s", ("ours", "reference", "paced"))
    print("== Modbus poll, 32 devices x 125 registers, 50 ms scan: ours' page against the bare "
          "bridge loop on the reference page, and the loop at the page's pace")
    row("reads", [[(r["reads"], r["load"]) for r in modbus[a]]
                  for a in ("ours", "reference", "paced")], "/s")
    row("longest frame gap", [[(r["maxGap"], r["load"]) for r in modbus[a]]
                              for a in ("ours", "reference", "paced")], "ms", 1)


class Busy:
    """A load of our own: as many busy processes as bring the load average to `target` beside
    whatever else runs, until stopped."""

    def __init__(self, target, settle):
        self.target = target
        self.processes = []
        self.adjust(1)
        if self.processes:
            # The load average follows with a minute's time constant: after `settle` it has come
            # some two thirds of the way, and the floods wait until it is within a fifth of the
            # target, for at most two minutes more. The first count of processes was taken from
            # an average still following what ran before, so it is corrected meanwhile.
            time.sleep(settle)
            deadline = time.monotonic() + 120
            while load() < 0.8 * target and time.monotonic() < deadline:
                time.sleep(20)
                self.adjust()
            print(f"after {settle} s and more, /proc/loadavg: {loadavg()}", flush=True)

    def adjust(self, share=0.5):
        """Tops the busy processes up, or cuts them, by a share of what the load average is off
        the target: half of it before each flood's pair of runs, half a minute apart, while the
        average is still following the last change."""
        want = max(0, len(self.processes) + round((self.target - load()) * share))
        while len(self.processes) < want:
            self.processes.append(subprocess.Popen([sys.executable, "-c", "while True: pass"]))
        while len(self.processes) > want:
            desktop.stop_pid(self.processes.pop())
        print(f"{len(self.processes)} busy processes for a load of {self.target}; "
              f"/proc/loadavg: {loadavg()}", flush=True)

    def stop(self):
        for process in self.processes:
            desktop.stop_pid(process)


def loadavg():
    with open("/proc/loadavg") as f:
        return f.read().strip()


def with_renderer(renderer):
    """The program's environment for the renderer: the tests' one, or the engine's default."""
    def environment(root, display=None):
        env = isolated_env(root, display)
        if renderer == "default":
            env.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)
        return env
    desktop.isolated_env = environment


isolated_env = desktop.isolated_env


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    binary, flood_binary, server_exe = (os.path.abspath(a) for a in sys.argv[1:4])
    # Through the build tool the options come in the environment: BENCH_PAGE_ARGS="quick".
    given = sys.argv[4:] + os.environ.get("BENCH_PAGE_ARGS", "").split()
    options = dict(a.split("=", 1) if "=" in a else (a, "1") for a in given)
    rounds = int(options.get("rounds", 1 if "quick" in options else 3))
    seconds = int(options.get("seconds", 6))
    cases = CASES
    if "cases" in options:  # "cases=" leaves the floods out
        cases = [(c.split(":")[0], int(c.split(":")[1])) for c in options["cases"].split(",") if c]
    renderers = options.get("renderers", ",".join(RENDERERS)).split(",")
    phases = options.get("phases", "idle,loaded").split(",")
    target = float(options.get("load", 12.5))
    settle = int(options.get("settle", 75))
    for name, given_names, known in (("renderers", renderers, RENDERERS),
                                     ("phases", phases, ("idle", "loaded"))):
        if not set(given_names) <= set(known):
            sys.exit(f"{name}: one or more of {', '.join(known)}")
    desktop.BINARY = binary
    global DIAGNOSE, UI_SETTINGS, OURS_CSS
    UI_SETTINGS = options.get("ui")
    OURS_CSS = options.get("css")
    DIAGNOSE = options.get("diag", "0") != "0"
    results = {}
    global PLAIN_PAGE
    PLAIN_PAGE = options.get("plain", os.path.join(os.path.dirname(binary), "pages", "bench",
                                                   "reference.html"))
    rect, viewport = ours_geometry() if cases else (None, None)
    for phase in phases:
        load_of_ours = Busy(target, settle) if phase == "loaded" else None
        try:
            for renderer in renderers:
                with_renderer(renderer)
                results[renderer, phase] = cases_run = {case: {arm: [] for arm in ARMS}
                                                        for case in cases}
                print(f"== {RENDERERS[renderer]}, {phase}; /proc/loadavg: {loadavg()}",
                      flush=True)
                for n in range(rounds):
                    for case in cases:
                        if load_of_ours and (n or case != cases[0] or renderer != renderers[0]):
                            load_of_ours.adjust()
                        # Which page goes first turns, so a drift in load weighs on each.
                        for arm in ARMS[n % 3:] + ARMS[:n % 3]:
                            r = run(arm, *case, seconds, flood_binary, rect, viewport)
                            cases_run[case][arm].append(r)
                            print_run(n, case, arm, r)
        finally:
            if load_of_ours:
                load_of_ours.stop()
    report(results, seconds)
    if options.get("modbus", "1") != "0":
        with_renderer("off")
        report_modbus(modbus_rounds(server_exe, max(2, rounds), 5))


def print_run(n, case, arm, r):
    print(f"round {n + 1} {case[0]} {case[1]}/s {arm}: longest pause {r['maxGap']:.0f} ms, "
          f"row p95 {r['rowP95'] or 0:.0f} ms, from the bytes taken p95 {r['takenP95'] or 0:.0f} ms "
          f"(to the listener p50/p95 {r['reachedP50'] or 0:.0f}/{r['reachedP95'] or 0:.0f}), "
          f"redrawn {r['redrawn']:.1f}/s, "
          f"callbacks {r['callbacks']:.1f}/s, {r['events']} events, rest {r['rest']:.1f}/s, "
          f"switch {r['switch']:.0f} ms, web process {r['cpu']:.2f} cores, load {r['load']:.1f}"
          + (f", rows drawn at another height than worked out {r['missized']}"
             if "missized" in r else ""), flush=True)
    print("    busiest threads, cores: " + ", ".join(f"{n} {v:.2f}" for v, n in r["threads"]))
    if r["diag"]:
        d = r["diag"]
        print("    " + ", ".join(f"{k} {d[k][0]:.0f} ms (longest {d[k][1]:.0f})"
                                 for k in ("raf", "update", "timer", "deliver", "layoutAfterTimer")))
        print(f"    changes by region: {d['mutations']}")
        print(f"    animation frames asked for by: {d['requesters']}")
        print("    timer tasks by who set them (count, total/longest ms): " + ", ".join(
            f"{k} {n} {total:.0f}/{longest:.0f}" for k, (n, total, longest) in d["timers"].items()))
        for line in d["report"]:
            print(f"    {line}", flush=True)


if __name__ == "__main__":
    main()
