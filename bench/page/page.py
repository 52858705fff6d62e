"""The page under a flood of frames, in the real window through the real backend.

Two TCP client tabs (the second one shown, the first one hidden behind it) connect to a local
peer that writes one small frame per connection at a steady rate for a number of seconds. The
page itself measures, from the moment a frame event reaches it:
  - the longest gap between animation frames (requestAnimationFrame timestamps) during the flood;
  - event-to-state latency: until the tab list that holds the frame has been committed (the page
    root tells the window after each commit how many frames every tab has taken);
  - what reached the page: frames per tab, and frames the backend reported dropped.
  - event-to-row latency in the shown tab: until the frame's row is the newest row drawn in the
    log (its sequence number), read at each animation frame while autoscroll follows;
  - a click on a toggle of the receive card during the flood: from the moment the click is
    queued until the page has drawn the frame after it (once a second);
  - after the flood, switching to the hidden tab (5,000 frames) and then changing the view mode,
    each until the page has drawn the frame after it.
Beside that, the resident memory of the program and its web processes, sampled every second
from the moment both tabs hold their 5,000 frames, to see that it stays flat; one more round
floods for 60 s at the highest rate to see the same over a minute.

With the layout "idle" a third tab, without traffic, is shown and both flooded tabs are hidden:
what taking the events costs without drawing their rows.

usage: /usr/bin/python3 page.py <tarnwick> <bench_page_flood> [seconds] [rates] [rounds] [minute]
                                [layout]
       rates: comma-separated frames per second per tab (default 1,1000,10000; 1 is the
       reference); rounds are interleaved with the order rotated, and medians reported;
       minute: the length of the last memory round (default 60, 0 leaves it out);
       layout: "shown" (the second flooded tab is shown, the default) or "idle".
"""

import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "e2e"))
import desktop  # noqa: E402

PROBE = r"""
const probe = {
  running: true, last: 0, maxGap: 0, over50: 0, gaps: 0,
  frames: {}, dropped: {}, states: {}, pending: {}, head: {}, applied: {},
  // latency histogram in 0.25 ms bins up to 4 s, per session
  hist: {}, latMax: {},
  // the shown tab's rows: arrival time by sequence number, and how far the rows have caught up
  shown: null, rowT: [], rowBase: 0, rowHead: 0, rowHist: null, rowMax: 0, measureStart: Infinity,
};
const BIN = 0.25, BINS = 16000;
function tick(ts) {
  if (probe.measuring) {
    if (probe.last) {
      const gap = ts - probe.last;
      probe.gaps++;
      if (gap > probe.maxGap) probe.maxGap = gap;
      if (gap > 50) probe.over50++;
    }
    probe.last = ts;
    rowsCaughtUp();
  } else {
    probe.last = 0;
  }
  if (probe.running) requestAnimationFrame(tick);
}
probe.rowHist = new Uint32Array(BINS);
// The newest row drawn carries the sequence number of the newest frame that reached the screen;
// the tab numbers its frames from 0 in arrival order, as the probe counts them.
function rowsCaughtUp() {
  const rows = document.querySelectorAll('.rows .frame');
  const last = rows[rows.length - 1];
  if (!last || probe.shown === null) return;
  const seq = Number(last.dataset.seq), now = performance.now();
  while (probe.rowBase + probe.rowHead <= seq && probe.rowHead < probe.rowT.length) {
    const arrived = probe.rowT[probe.rowHead++];
    // Rows drawn before the flood began are not part of it.
    if (arrived < probe.measureStart) continue;
    const lat = now - arrived;
    probe.rowHist[Math.min(BINS - 1, Math.floor(lat / BIN))]++;
    if (lat > probe.rowMax) probe.rowMax = lat;
  }
  if (probe.rowHead > 4096) {
    probe.rowT.splice(0, probe.rowHead); probe.rowBase += probe.rowHead; probe.rowHead = 0;
  }
}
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
probe.button = (scope, text) =>
  [...document.querySelectorAll(scope + ' button')].find((b) => b.textContent === text);
requestAnimationFrame(tick);
window.__TARNWICK__.listen('session://frame', (e) => {
  const f = e.payload, id = f.session_id, now = performance.now();
  if (id === probe.shown) probe.rowT.push(now);
  probe.frames[id] = (probe.frames[id] || 0) + 1;
  (probe.pending[id] ||= []).push(now);
  const m = /^接收过快，已丢弃 (\d+) 帧$/.exec(f.text || '');
  if (m) probe.dropped[id] = (probe.dropped[id] || 0) + Number(m[1]);
});
window.__TARNWICK__.listen('session://state', (e) => { probe.states[e.payload.session_id] = e.payload.state; });
window.addEventListener('tarnwick:tabs-applied', (e) => {
  const now = performance.now();
  for (const [id, taken] of Object.entries(e.detail)) {
    const pending = probe.pending[id];
    if (!pending) continue;
    let applied = probe.applied[id] || 0, head = probe.head[id] || 0;
    const hist = (probe.hist[id] ||= new Uint32Array(BINS));
    for (; applied < taken && head < pending.length; applied++, head++) {
      const lat = now - pending[head];
      hist[Math.min(BINS - 1, Math.floor(lat / BIN))]++;
      if (lat > (probe.latMax[id] || 0)) probe.latMax[id] = lat;
    }
    // Only what is not applied yet is kept, so the probe's own memory stays small.
    if (head > 4096) { pending.splice(0, head); head = 0; }
    probe.applied[id] = applied; probe.head[id] = head;
  }
});
probe.quantile = (id, q) => {
  const hist = id === 'rows' ? probe.rowHist : probe.hist[id]; if (!hist) return null;
  let total = 0; for (const c of hist) total += c;
  let seen = 0;
  for (let i = 0; i < hist.length; i++) { seen += hist[i]; if (seen >= q * total) return (i + 1) * BIN; }
  return null;
};
window.__probe = probe;
"""


def tree(pid):
    pids = [pid]
    for child in desktop.child_pids(pid):
        pids += tree(child)
    return pids


def rss_mib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


def cpu_seconds(pids):
    """CPU time (user + system) used so far, by process name."""
    out = {}
    tick = os.sysconf("SC_CLK_TCK")
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(") ", 1)[1].split()
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        out[name] = out.get(name, 0) + (int(fields[11]) + int(fields[12])) / tick
    return out


def web_rss_mib(pids):
    out = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        out[name] = out.get(name, 0) + rss_mib([pid])
    return out


def tab_ids(driver):
    # The tab element's React key is its session id.
    return driver.execute_script("""
        return [...document.querySelectorAll('.tab')].map(el => {
          const k = Object.keys(el).find(k => k.startsWith('__reactFiber$'));
          return el[k].key;
        });""")


def run(binary, flood_binary, rate, seconds, idle_shown=False):
    flood = subprocess.Popen([flood_binary, str(rate), str(seconds), "2"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    desk = None
    try:
        port = int(re.match(r"port (\d+)", flood.stdout.readline()).group(1))
        desk = desktop.Desktop()
        driver = desk.driver
        driver.execute_script(PROBE)
        count = 3 if idle_shown else 2
        for _ in range(count):
            driver.find_element("css selector", ".tab-add").click()
            desktop.wait_until(lambda: driver.find_elements(
                "css selector", ".kind-menu [role=menuitem]"), 5, "the kind menu")[0].click()
        desktop.wait_until(lambda: len(tab_ids(driver)) == count, 5, f"{count} tabs")
        hidden, shown = tab_ids(driver)[:2]
        if not idle_shown:
            driver.execute_script("window.__probe.shown = arguments[0];", shown)
        for sid in (hidden, shown):
            outcome = desk.call("""
                window.__TARNWICK__.invoke('session_open', {request: {id: arguments[0],
                  config: {kind: 'tcp_client', host: '127.0.0.1', port: arguments[1]}}})
                  .then(() => done('ok'), e => done(String(e)));""", sid, port)
            assert outcome == "ok", outcome
        desktop.wait_until(lambda: driver.execute_script(
            "const s = window.__probe.states; return s[arguments[0]] === 'connected' &&"
            " s[arguments[1]] === 'connected';", hidden, shown), 10, "both sessions connected")
        pids = tree(desk.app_pid)
        # The first second of a freshly loaded page is not what a user floods.
        time.sleep(2)
        driver.execute_script(
            "window.__probe.measuring = true; window.__probe.measureStart = performance.now();")
        cpu_before = cpu_seconds(pids)
        flood.stdin.write("go\n")
        flood.stdin.flush()
        started = time.monotonic()
        samples = []
        clicks = []
        capped_at = None
        while time.monotonic() - started < seconds + 0.5:
            time.sleep(1)
            if time.monotonic() - started < seconds:
                clicks.append(desk.call(
                    "window.__probe.timeToDrawn(() => window.__probe.button("
                    "'.inspector .choice-grid', 'Time').click()).then(done);"))
            counts = driver.execute_script(
                "return [window.__probe.frames[arguments[0]] || 0,"
                " window.__probe.frames[arguments[1]] || 0];", hidden, shown)
            if capped_at is None and min(counts) >= 5000:
                capped_at = time.monotonic() - started
            if capped_at is not None:
                samples.append((round(time.monotonic() - started, 1), rss_mib(pids)))
        sent = int(flood.stdout.readline().split()[1])
        cpu_after = cpu_seconds(pids)
        elapsed = time.monotonic() - started
        cpu = {name: (cpu_after[name] - cpu_before.get(name, 0)) / elapsed for name in cpu_after}
        driver.execute_script("window.__probe.measuring = false;")
        # Let the last events land, then sample memory at rest as well.
        time.sleep(2)
        samples.append(("rest", rss_mib(pids)))
        # A user who looks at the other tab, then at its bytes in hexadecimal.
        switch = desk.call(
            "const tab = [...document.querySelectorAll('.tab .tab-main')][0];"
            "window.__probe.timeToDrawn(() => tab.click()).then(done);")
        desktop.wait_until(lambda: driver.execute_script(
            "return document.querySelectorAll('.rows .frame').length > 0"), 10, "the rows")
        hex_mode = desk.call(
            "window.__probe.timeToDrawn(() => window.__probe.button("
            "'.inspector .segment', 'HEX').click()).then(done);")
        desk.call("window.__probe.timeToDrawn(() => window.__probe.button("
                  "'.inspector .segment', 'All').click()).then(done);")
        switched_frames = driver.execute_script(
            "return window.__probe.frames[arguments[0]] || 0;", hidden)
        result = driver.execute_script("""
            const p = window.__probe, ids = [arguments[0], arguments[1]];
            return { maxGap: p.maxGap, over50: p.over50, gaps: p.gaps,
              tabs: ids.map(id => ({ frames: p.frames[id] || 0, dropped: p.dropped[id] || 0,
                applied: p.applied[id] || 0, p50: p.quantile(id, 0.5), p95: p.quantile(id, 0.95),
                max: p.latMax[id] || 0 })),
              rowP50: p.quantile('rows', 0.5), rowP95: p.quantile('rows', 0.95), rowMax: p.rowMax };""",
            hidden, shown)
        result.update(idle=idle_shown, cpu=cpu, sent=sent, samples=samples, capped_at=capped_at,
                      processes=web_rss_mib(pids), clicks=clicks, switch=switch, hex_mode=hex_mode,
                      switched_full=switched_frames >= 5000)
        flood.stdin.write("end\n")
        flood.stdin.flush()
        return result
    finally:
        if desk is not None:
            desk.stop()
        try:
            flood.stdin.close()
        except OSError:
            pass
        desktop.stop_pid(flood)


def report(rate, seconds, runs):
    med = statistics.median
    print(f"== {rate} frames/s per tab for {seconds} s, {len(runs)} rounds (medians; range)")
    gaps = [r["maxGap"] for r in runs]
    print(f"  longest gap between animation frames: {med(gaps):.0f} ms ({min(gaps):.0f}-"
          f"{max(gaps):.0f}); gaps over 50 ms: {med([r['over50'] for r in runs]):.0f} of "
          f"{med([r['gaps'] for r in runs]):.0f}")
    idle = runs[0]["idle"]
    for i, name in enumerate(("hidden tab", "second hidden tab" if idle else "shown tab")):
        tabs = [r["tabs"][i] for r in runs]
        p95 = [t["p95"] or 0 for t in tabs]
        print(f"  {name}: {med([t['frames'] for t in tabs]) / seconds:.0f} frame events/s reached "
              f"the page, {med([t['dropped'] for t in tabs]):.0f} reported dropped; event to state "
              f"p50 {med([t['p50'] or 0 for t in tabs]):.1f} ms, p95 {med(p95):.1f} ms "
              f"({min(p95):.1f}-{max(p95):.1f}), max {med([t['max'] for t in tabs]):.0f} ms")
    names = sorted(runs[0]["cpu"])
    print("  CPU during the flood, share of one core: " + ", ".join(
        f"{name} {med([r['cpu'].get(name, 0) for r in runs]) * 100:.0f}%" for name in names))
    rows95 = [r["rowP95"] or 0 for r in runs]
    if not idle:
        print(f"  shown tab, event to row drawn: p50 {med([r['rowP50'] or 0 for r in runs]):.1f} ms, "
              f"p95 {med(rows95):.1f} ms ({min(rows95):.1f}-{max(rows95):.1f}), max "
              f"{med([r['rowMax'] for r in runs]):.0f} ms")
    clicks = [c for r in runs for c in r["clicks"]]
    if clicks:
        print(f"  toggle click to drawn during the flood: median {med(clicks):.0f} ms, longest "
              f"{max(clicks):.0f} ms ({len(clicks)} clicks)")
    full = [r for r in runs if r["switched_full"]]
    if full:
        print(f"  switch to the tab holding 5000 frames: median {med([r['switch'] for r in full]):.0f} "
              f"ms, longest {max(r['switch'] for r in full):.0f} ms; then view mode HEX: median "
              f"{med([r['hex_mode'] for r in full]):.0f} ms, longest "
              f"{max(r['hex_mode'] for r in full):.0f} ms")
    capped = [r for r in runs if r["capped_at"] is not None]
    if capped:
        first = [r["samples"][0][1] for r in capped]
        last = [r["samples"][-2][1] if len(r["samples"]) > 1 else r["samples"][0][1]
                for r in capped]
        top = [max(v for _, v in r["samples"]) for r in capped]
        print(f"  resident memory once both tabs hold 5000 frames: at the cap {med(first):.0f} MiB, "
              f"at the end of the flood {med(last):.0f} MiB, highest {med(top):.0f} MiB, "
              f"at rest {med([r['samples'][-1][1] for r in capped]):.0f} MiB")
    else:
        print(f"  resident memory (the cap is not reached): at rest "
              f"{med([r['samples'][-1][1] for r in runs]):.0f} MiB")
    for r in runs[:1]:
        print("  one round by process at rest: " + ", ".join(
            f"{name} {mib:.0f} MiB" for name, mib in sorted(r["processes"].items())))
        if r["capped_at"] is not None:
            print("  that round's samples from the cap on (s: MiB): " + ", ".join(
                f"{t}: {v:.0f}" for t, v in r["samples"]))


def main():
    binary = os.path.abspath(sys.argv[1])
    flood_binary = os.path.abspath(sys.argv[2])
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    # 1 frame/s is the reference: the same window and probe with next to no traffic.
    rates = [int(r) for r in (sys.argv[4] if len(sys.argv) > 4 else "1,1000,10000").split(",")]
    rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 3
    minute = int(sys.argv[6]) if len(sys.argv) > 6 else 60
    idle_shown = (sys.argv[7] if len(sys.argv) > 7 else "shown") == "idle"
    desktop.BINARY = binary
    results = {rate: [] for rate in rates}
    for n in range(rounds):
        order = rates[n % len(rates):] + rates[:n % len(rates)]
        for rate in order:
            results[rate].append(run(binary, flood_binary, rate, seconds, idle_shown))
    for rate in rates:
        report(rate, seconds, results[rate])
    # Memory over a minute of the highest rate.
    if minute > 0:
        report(max(rates), minute, [run(binary, flood_binary, max(rates), minute, idle_shown)])


if __name__ == "__main__":
    main()
