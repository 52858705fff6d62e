"""Where the memory goes while one TCP client session is flooded: each process on its own.

The program starts under WebDriver as in the end-to-end tests, one TCP client tab connects to a
local peer, and the peer writes one small frame at a steady rate for a number of seconds. Every
few seconds the resident (Rss) and proportional (Pss) memory of the program and of each of its
web processes is sampled, so it shows which process grows and whether it levels off.

  target: "shown"  the frames go to the shown tab;
          "none"   the frames go to a session that no tab has, so the page drops every event and
                   what is left is the cost of carrying events to the page.
  driver: "attached" WebDriver stays attached throughout;
          "detached" WebDriver is stopped (by its pid) once the session is connected, and the
                   program runs on by itself.

usage: /usr/bin/python3 memory.py <tarnwick> <bench_page_flood> [seconds] [rates] [target]
                                  [driver] [every] [rest]
       defaults: 60 s, rates 1000,10000 (frames per second), shown, attached, a sample every
       5 s, and 20 s of samples at rest after the flood.

Tabs that hold their frames, then closed: a number of UDP tabs, each sent datagrams until it
holds its full log of frames of one size (printable text, as a device's lines), then all closed
by their close buttons. The web process is sampled with the tabs open and empty, while they hold
their frames, and every 2 s for 30 s after they have been closed; each run in a fresh program.
With the benchmark's build of the program (tarnwick-bench-page), each run of ours is followed by
one of the reference page (reference/reference.ts) holding the same frames in as many tabs,
then closing them all at once, its frames dropped as a plain page drops them, and one of "bytes":
a page that keeps nothing but the same frames' bytes, each a typed array made from the parsed
JSON of an event as the bridge delivers it, and then drops them; it is the least the engine needs
to hold them, and how it gives them back with no page code in the way. The targets are read from
the web process's private memory. The load average is printed beside each run: what the engine
has not collected yet counts in the figures, and on a busy machine its collector falls behind.
Each run also tells whether the engine ran a full collection after the close: an object made
while the tabs were empty, let go of at the close, is watched with a FinalizationRegistry. The
engine's other collections free only what is young, and the frames are not.

usage: /usr/bin/python3 memory.py <tarnwick> tabs [runs] [tabs] [frames] [bytes] [arms]
       defaults: 3 runs of 8 tabs x 5000 frames x 2000 bytes; arms "ours,reference,bytes" for
       tarnwick-bench-page, else "ours".
"""

import os
import re
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "e2e"))
import desktop  # noqa: E402


def tree(pid):
    pids = [pid]
    for child in desktop.child_pids(pid):
        pids += tree(child)
    return pids


def memory_kib(pid):
    """(Rss, Pss, private) of one process in KiB, or None once it is gone.

    Pss moves whenever another process maps or leaves the same libraries; the private pages are
    what this process alone holds, so they show its own growth best.
    """
    found = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                key = line.split(":", 1)[0]
                if key in ("Rss", "Pss", "Private_Clean", "Private_Dirty"):
                    found[key] = int(line.split()[1])
    except OSError:
        return None
    return (found.get("Rss", 0), found.get("Pss", 0),
            found.get("Private_Clean", 0) + found.get("Private_Dirty", 0))


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return None


def sample(pids):
    out = {}
    for pid in pids:
        name, mem = process_name(pid), memory_kib(pid)
        if name is None or mem is None:
            continue
        out[name] = tuple(a + b for a, b in zip(out.get(name, (0, 0, 0)), mem))
    return out


def open_session(desk, sid, port):
    outcome = desk.call("""
        window.__TARNWICK__.invoke('session_open', {request: {id: arguments[0],
          config: {kind: 'tcp_client', host: '127.0.0.1', port: arguments[1]}}})
          .then(() => done('ok'), e => done(String(e)));""", sid, port)
    assert outcome == "ok", outcome


def run(flood_binary, rate, seconds, target, detach, every, rest):
    flood = subprocess.Popen([flood_binary, str(rate), str(seconds), "1"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    desk = None
    orphan = None
    try:
        port = int(re.match(r"port (\d+)", flood.stdout.readline()).group(1))
        desk = desktop.Desktop()
        driver = desk.driver
        driver.execute_script("""
            window.__states = {}; window.__frames = 0; window.__dropped = 0;
            window.__TARNWICK__.listen('session://state',
              (e) => { window.__states[e.payload.session_id] = e.payload.state; });
            window.__TARNWICK__.listen('session://frame', (e) => {
              window.__frames++;
              const m = /^接收过快，已丢弃 (\\d+) 帧$/.exec(e.payload.text || '');
              if (m) window.__dropped += Number(m[1]);
            });""")
        sid = "no-tab-has-this-session"
        if target == "shown":
            driver.find_element("css selector", ".tab-add").click()
            desktop.wait_until(lambda: driver.find_elements(
                "css selector", ".kind-menu [role=menuitem]"), 5, "the kind menu")[0].click()
            sid = desktop.wait_until(lambda: driver.execute_script("""
                const el = document.querySelector('.tab');
                if (!el) return null;
                const k = Object.keys(el).find(k => k.startsWith('__reactFiber$'));
                return el[k].key;"""), 5, "the tab")
        open_session(desk, sid, port)
        desktop.wait_until(lambda: driver.execute_script(
            "return window.__states[arguments[0]] === 'connected';", sid), 10, "connected")
        app = desk.app_pid
        if detach:
            # The program is the driver's child: stopping the driver by its pid alone leaves the
            # program running without an automation session.
            desk.driver_process.send_signal(signal.SIGKILL)
            desk.driver_process.wait(5)
            desk.driver_process = None
            desk.driver = None
            orphan = app
            time.sleep(2)
            if not desktop.pid_alive(app):
                raise RuntimeError("the program ended with its driver")
        pids = tree(app)
        time.sleep(2)
        samples = [(0, sample(pids))]
        flood.stdin.write("go\n")
        flood.stdin.flush()
        started = time.monotonic()
        while time.monotonic() - started < seconds:
            time.sleep(every - (time.monotonic() - started) % every)
            samples.append((round(time.monotonic() - started), sample(pids)))
        sent = int(flood.stdout.readline().split()[1])
        # At rest: whether the engine gives back what the flood took.
        for n in range(rest // every):
            time.sleep(every)
            samples.append((f"rest+{(n + 1) * every}", sample(pids)))
        reached = None
        if not detach:
            reached = driver.execute_script("return [window.__frames, window.__dropped];")
        flood.stdin.write("end\n")
        flood.stdin.flush()
        return sent, reached, samples
    finally:
        if desk is not None:
            desk.stop()
        if orphan is not None and desktop.pid_alive(orphan):
            os.kill(orphan, signal.SIGTERM)
            try:
                desktop.wait_until(lambda: not desktop.pid_alive(orphan), 5, "the program")
            except TimeoutError:
                os.kill(orphan, signal.SIGKILL)
        try:
            flood.stdin.close()
        except OSError:
            pass
        desktop.stop_pid(flood)


def report(rate, seconds, target, detach, sent, reached, samples):
    where = "the shown tab" if target == "shown" else "no tab"
    print(f"== {rate} frames/s for {seconds} s into {where}, WebDriver "
          f"{'detached' if detach else 'attached'}: {sent} frames sent" +
          ("" if reached is None else
           f", {reached[0]} frame events reached the page, {reached[1]} reported dropped"))
    names = sorted({name for _, s in samples for name in s})
    for name in names:
        print(f"  {name} MiB (s: rss/pss/private): " + ", ".join(
            f"{t}: " + "/".join(f"{v / 1024:.0f}" for v in s[name]) for t, s in samples
            if name in s))
    total = [(t, sum(v[2] for v in s.values()) / 1024) for t, s in samples]
    print("  all processes, private MiB: " + ", ".join(f"{t}: {v:.0f}" for t, v in total))


TAB_SCRIPT = """
    window.__held = {};
    window.__lost = {};
    window.__dropped = 0;
    window.__TARNWICK__.listen('session://frame', (e) => {
      const f = e.payload, id = f.session_id;
      if (f.direction === 'rx') window.__held[id] = (window.__held[id] || 0) + 1;
      const m = /^接收过快，已丢弃 (\\d+) 帧$/.exec(f.text || '');
      if (m) {
        window.__lost[id] = (window.__lost[id] || 0) + Number(m[1]);
        window.__dropped += Number(m[1]);
      }
    });
    window.__states = {};
    window.__TARNWICK__.listen('session://state',
      (e) => { window.__states[e.payload.session_id] = e.payload.state; });"""

# The web process's own growth is told by its private pages: its Pss moves by tens of MB as other
# programs of the same engine (other windows, tests) start and end, and it holds no GC heap of
# theirs.
OWN = 2

# After the tabs have been closed: samples every CLOSED_EVERY seconds for CLOSED_FOR seconds.
CLOSED_EVERY = 2
CLOSED_FOR = 30


def web_process(pids):
    """(Rss, Pss, private) of the web processes, in KiB."""
    total = (0, 0, 0)
    for name, mem in sample(pids).items():
        if name.startswith("WebKitWebProc"):
            total = tuple(a + b for a, b in zip(total, mem))
    return total


def udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def datagram(n, size):
    """Frame n of a tab: numbered, then printable text up to the size."""
    head = f"frame {n:010d} ".encode()
    body = bytes(32 + (i % 95) for i in range(size))
    return (head + body)[:size]


REFERENCE = "tarnwick://localhost/bench/reference.html"

# The "bytes" arm: the frames made in the page, a burst of them per task as events come, each
# parsed from an event's JSON text as the bridge would hand it over, its bytes kept as a typed
# array and the rest let go of.
BYTES_FILL = """
const [tabs, frames, size] = arguments;
const body = [];
for (let i = 0; i < size; i++) body.push(32 + (i % 95));
window.__bytesHeld = [];
window.__bytesFilled = false;
let n = 0;
(function burst() {
  for (let k = 0; k < 200 && n < tabs * frames; k++, n++) {
    const event = JSON.parse(JSON.stringify({session_id: 'tab-' + (n % tabs), direction: 'rx',
      ts: new Date().toISOString(), bytes: body, text: null, peer: '127.0.0.1:40000'}));
    window.__bytesHeld.push(new Uint8Array(event.bytes));
  }
  if (n < tabs * frames) setTimeout(burst, 5); else window.__bytesFilled = true;
})();"""

# Made while the tabs are empty, so that by the close it is old; let go of at the close.
SENTINEL = "window.__sentinel = {}; window.__collected = false;"
WATCH_SENTINEL = """
window.__watch = new FinalizationRegistry(() => { window.__collected = true; });
window.__watch.register(window.__sentinel, 0);
window.__sentinel = null;"""


def open_udp_tabs(desk, count, sender_port, arm="ours"):
    driver = desk.driver
    if arm in ("reference", "bytes"):
        driver.get(REFERENCE)
        desktop.wait_until(lambda: driver.execute_script("return !!window.__reference"), 20,
                           "the reference page")
        if arm == "bytes":
            # Its frames are made in the page: no tabs, no sessions.
            return {}
        driver.execute_script(TAB_SCRIPT)
        ids = [driver.execute_script("return window.__reference.addTab();") for _ in range(count)]
        return open_udp_sessions(desk, ids, sender_port)
    for _ in range(count):
        desktop.wait_until(lambda: driver.find_elements("css selector", ".tab-add"), 20,
                           "the page")[0].click()
        desktop.wait_until(lambda: driver.find_elements(
            "css selector", ".kind-menu [role=menuitem]"), 5, "the kind menu")[2].click()
    # The tab element's React key is its session id.
    ids = desktop.wait_until(lambda: (lambda ids: ids if len(ids) == count else None)(
        driver.execute_script("""
            return [...document.querySelectorAll('.tab')].map(el => {
              const k = Object.keys(el).find(k => k.startsWith('__reactFiber$'));
              return el[k].key;
            });""")), 5, f"{count} tabs")
    return open_udp_sessions(desk, ids, sender_port)


def open_udp_sessions(desk, ids, sender_port):
    driver = desk.driver
    ports = {}
    for sid in ids:
        ports[sid] = udp_port()
        outcome = desk.call("""
            window.__TARNWICK__.invoke('session_open', {request: {id: arguments[0],
              config: {kind: 'udp', bind_host: '127.0.0.1', bind_port: arguments[1],
                       remote_host: '127.0.0.1', remote_port: arguments[2]}}})
              .then(() => done('ok'), e => done(String(e)));""", sid, ports[sid], sender_port)
        assert outcome == "ok", outcome
    desktop.wait_until(lambda: driver.execute_script(
        "return arguments[0].every(id => window.__states[id] === 'connected');", ids), 10,
        "the sessions connected")
    return ports


# Datagrams sent to a tab ahead of what the page has taken: few enough for the socket's buffer
# and the session's channel, so the tabs hold frames and not reports of dropped ones.
WINDOW = 24


def fill_tabs(driver, sender, ports, frames, size):
    """Sends each tab frames until the page has taken that many of each."""
    payloads = [datagram(n, size) for n in range(frames)]
    sent = {sid: 0 for sid in ports}
    progress = time.monotonic()
    seen = None
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        took = driver.execute_script("return [window.__held, window.__lost];")
        held, lost = took
        taken = {sid: held.get(sid, 0) + lost.get(sid, 0) for sid in ports}
        if all(held.get(sid, 0) >= frames for sid in ports):
            return sum(sent.values())
        if taken != seen:
            seen, progress = taken, time.monotonic()
        elif time.monotonic() - progress > 1:
            # Lost on the way without a report (the socket's buffer was full): sent anew.
            sent = dict(taken)
        for sid in ports:
            for _ in range(max(0, min(frames - held.get(sid, 0), WINDOW - (sent[sid] - taken[sid])))):
                sender.sendto(payloads[sent[sid] % frames], ("127.0.0.1", ports[sid]))
                sent[sid] += 1
        time.sleep(0.002)
    raise TimeoutError("the tabs did not take their frames")


def settled(pids, what, every=2, most=20):
    """The web process's memory once two samples in a row differ by less than 2 MiB."""
    last = web_process(pids)
    for _ in range(most // every):
        time.sleep(every)
        now = web_process(pids)
        if abs(now[OWN] - last[OWN]) < 2048:
            return now
        last = now
    print(f"    ({what}: still moving after {most} s)")
    return last


def load():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def tabs_run(tabs, frames, size, arm):
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.bind(("127.0.0.1", 0))
    sender.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    desk = None
    loads = [load()]
    try:
        desk = desktop.Desktop()
        driver = desk.driver
        driver.execute_script(TAB_SCRIPT)
        ports = open_udp_tabs(desk, tabs, sender.getsockname()[1], arm)
        pids = tree(desk.app_pid)
        driver.execute_script(SENTINEL)
        empty = settled(pids, "empty")
        if arm == "bytes":
            driver.execute_script(BYTES_FILL, tabs, frames, size)
            desktop.wait_until(lambda: driver.execute_script("return window.__bytesFilled;"), 300,
                               "the bytes made")
            sent, dropped = tabs * frames, 0
        else:
            sent = fill_tabs(driver, sender, ports, frames, size)
            dropped = driver.execute_script("return window.__dropped;")
        held = settled(pids, "held")
        loads.append(load())
        driver.execute_script(WATCH_SENTINEL)
        if arm == "bytes":
            driver.execute_script("window.__bytesHeld = null;")
        elif arm == "reference":
            driver.execute_script("window.__reference.closeAll();")
        else:
            driver.execute_script("""
                for (const b of [...document.querySelectorAll('.tab-close')]) b.click();""")
            desktop.wait_until(lambda: not driver.find_elements("css selector", ".tab"), 10,
                               "the tabs closed")
        closed = []
        started = time.monotonic()
        for n in range(CLOSED_FOR // CLOSED_EVERY):
            time.sleep(max(0, started + (n + 1) * CLOSED_EVERY - time.monotonic()))
            closed.append(((n + 1) * CLOSED_EVERY, web_process(pids)))
        loads.append(load())
        collected = driver.execute_script("return window.__collected;")
        return empty, held, closed, sent, dropped, loads, collected
    finally:
        if desk is not None:
            desk.stop()
        sender.close()


# The targets, in MB of 10^6 bytes as they are set: growth while the tabs hold their frames, and
# the distance from the empty level within 30 s of their close.
HELD_LIMIT_MB = 160
CLOSED_LIMIT_MB = 50
MB = 1e6 / 1024  # KiB in an MB


def tabs_report(run, arm, tabs, frames, size, empty, held, closed, sent, dropped, loads,
                collected):
    payload = tabs * frames * size / 1e6
    mb = lambda kib: kib / MB  # noqa: E731
    levels = lambda m: "/".join(f"{mb(v):.0f}" for v in m)  # noqa: E731
    grown = mb(held[OWN] - empty[OWN])
    how = (f"{sent} frames made in the page" if arm == "bytes" else
           f"{sent} datagrams sent, {dropped} frames reported dropped")
    print(f"== run {run}, {arm}: {tabs} UDP tabs x {frames} frames x {size} bytes ({payload:.0f} "
          f"MB held; {how}; load "
          + " / ".join(f"{v:.1f}" for v in loads) + ")")
    print(f"  web process MB (rss/pss/private): empty {levels(empty)}, held {levels(held)}: "
          f"private grown by {grown:.0f} "
          f"({grown / payload:.2f}x the payload; at most {HELD_LIMIT_MB}: "
          f"{'holds' if grown <= HELD_LIMIT_MB else 'fails'})")
    if not closed:
        return
    back = next((t for t, m in closed if mb(m[OWN] - empty[OWN]) <= CLOSED_LIMIT_MB), None)
    print("  closed, s: rss/pss/private: " + ", ".join(f"{t}: {levels(m)}" for t, m in closed))
    print(f"  private within {CLOSED_LIMIT_MB} MB of empty: " +
          (f"after {back} s" if back is not None else "never") +
          f"; at {closed[-1][0]} s {mb(closed[-1][1][OWN] - empty[OWN]):+.0f} MB; a full "
          f"collection after the close: {'yes' if collected else 'none'}")


def tabs_main(args):
    runs = int(args[0]) if len(args) > 0 else 3
    tabs = int(args[1]) if len(args) > 1 else 8
    frames = int(args[2]) if len(args) > 2 else 5000
    size = int(args[3]) if len(args) > 3 else 2000
    bench_build = "bench-page" in os.path.basename(desktop.BINARY)
    arms = (args[4] if len(args) > 4 else
            "ours,reference,bytes" if bench_build else "ours").split(",")
    for n in range(runs):
        for arm in arms:
            tabs_report(n + 1, arm, tabs, frames, size, *tabs_run(tabs, frames, size, arm))
            sys.stdout.flush()


def main():
    desktop.BINARY = os.path.abspath(sys.argv[1])
    if len(sys.argv) > 2 and sys.argv[2] == "tabs":
        tabs_main(sys.argv[3:])
        return
    flood_binary = os.path.abspath(sys.argv[2])
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 60
    rates = [int(r) for r in (sys.argv[4] if len(sys.argv) > 4 else "1000,10000").split(",")]
    target = sys.argv[5] if len(sys.argv) > 5 else "shown"
    detach = (sys.argv[6] if len(sys.argv) > 6 else "attached") == "detached"
    every = int(sys.argv[7]) if len(sys.argv) > 7 else 5
    rest = int(sys.argv[8]) if len(sys.argv) > 8 else 20
    for rate in rates:
        report(rate, seconds, target, detach, *run(flood_binary, rate, seconds, target, detach,
                                                   every, rest))


if __name__ == "__main__":
    main()
