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
"""

import os
import re
import signal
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


def main():
    desktop.BINARY = os.path.abspath(sys.argv[1])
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
