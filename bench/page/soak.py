"""A long day at the bench in one window: does the program give back what its traffic took?

One program starts under WebDriver as in the end-to-end tests (compositing off). Then, in that one
window, rounds of traffic, each ended by closing every tab by its close button:

  large  eight UDP tabs, each sent datagrams of 2,000 bytes until its log holds 5,000 frames (the
         tab's full log), the shown tab's log exported once to a file;
  small  eight UDP tabs, each sent 1,000 datagrams of 16 bytes a second for 24 s;
  calls  the page asks for the profile list 2,000 times, the list holding one profile whose poll
         setup is 100 KB: 200 MB of command answers.

After each round, once the program's memory has settled, the proportional set size (Pss) and the
resident anonymous memory (RssAnon) of the program's own process, and the Pss and private memory
of the web process, are printed with the load average. The program's target: after each closed
round, its Pss within 30 MB of its level after the first closed round. The web process is held to
no bound: its collector decides when it gives back what the closed tabs held.

usage: /usr/bin/python3 soak.py <tarnwick> [large rounds] [small rounds] [call rounds]
       defaults: 3 large rounds, 3 small, 1 of calls; large rounds first, then small, then calls.
"""

import json
import os
import socket
import sys
import time

import memory

desktop = memory.desktop

TABS = 8
LARGE_FRAMES = 5000
LARGE_SIZE = 2000
SMALL_RATE = 1000
SMALL_SIZE = 16
SMALL_SECONDS = 24
CALLS = 2000
SETUP_BYTES = 100_000
TARGET_MB = 30
MB = 1e6 / 1024  # KiB in an MB


def program_memory(pid):
    """(Pss, RssAnon) of the program's own process, in KiB."""
    pss = memory.memory_kib(pid)[1]
    with open(f"/proc/{pid}/status") as f:
        anon = next(int(line.split()[1]) for line in f if line.startswith("RssAnon:"))
    return pss, anon


def web_memory(app):
    """(Pss, private) of the web processes, in KiB."""
    _, pss, private = memory.web_process(memory.tree(app))
    return pss, private


def settled_program(app, every=1.0, most=30):
    """The program's memory once two samples in a row differ by less than 1 MiB."""
    last = program_memory(app)
    for _ in range(int(most / every)):
        time.sleep(every)
        now = program_memory(app)
        if abs(now[0] - last[0]) < 1024:
            return now
        last = now
    return last


def close_tabs(driver):
    driver.execute_script("for (const b of [...document.querySelectorAll('.tab-close')]) b.click();")
    desktop.wait_until(lambda: not driver.find_elements("css selector", ".tab"), 30,
                       "the tabs closed")


def export_shown_log(desk):
    """Exports the shown tab's log and waits for its file to be whole."""
    folder = os.path.join(desk.env["HOME"], "Downloads")
    before = set(os.listdir(folder)) if os.path.isdir(folder) else set()
    desk.driver.execute_script("""
        const b = [...document.querySelectorAll('.log-foot button')].pop();
        b.click();""")

    def written():
        if not os.path.isdir(folder):
            return None
        new = [n for n in set(os.listdir(folder)) - before if n.endswith(".txt")]
        return new[0] if new else None

    name = desktop.wait_until(written, 120, "the exported log")
    path = os.path.join(folder, name)
    # Written whole once its size stays put.
    size = -1
    for _ in range(600):
        now = os.path.getsize(path)
        if now == size and now > 0:
            return now
        size = now
        time.sleep(0.5)
    return size


def large_round(desk, sender):
    ports = memory.open_udp_tabs(desk, TABS, sender.getsockname()[1])
    sent = memory.fill_tabs(desk.driver, sender, ports, LARGE_FRAMES, LARGE_SIZE)
    exported = export_shown_log(desk)
    return f"{sent} datagrams sent, a log of {exported / 1e6:.1f} MB exported"


def small_round(desk, sender):
    ports = memory.open_udp_tabs(desk, TABS, sender.getsockname()[1])
    payload = b"0123456789abcdef"[:SMALL_SIZE]
    targets = [("127.0.0.1", port) for port in ports.values()]
    started = time.monotonic()
    sent = 0
    while True:
        elapsed = time.monotonic() - started
        if elapsed >= SMALL_SECONDS:
            break
        due = int(elapsed * SMALL_RATE) + 1
        while sent < due:
            for target in targets:
                sender.sendto(payload, target)
            sent += 1
        time.sleep(0.001)
    return f"{sent * len(targets)} datagrams sent in {SMALL_SECONDS} s"


def calls_round(desk, _sender):
    setup = {"devices": [{"alias": "x" * (SETUP_BYTES // 4)}] * 4}
    outcome = desk.call("""
        window.__TARNWICK__.invoke('profile_save', {request: {name: 'soak', modbus: arguments[0],
          config: {kind: 'udp', bind_host: '127.0.0.1', bind_port: 0, remote_host: '127.0.0.1',
                   remote_port: 9}}}).then(() => done('ok'), e => done(String(e)));""", setup)
    assert outcome == "ok", outcome
    answered = desk.call("""
        const [calls] = arguments;
        let bytes = 0;
        (async () => {
          for (let i = 0; i < calls; i++) {
            const list = await window.__TARNWICK__.invoke('profile_list');
            bytes += JSON.stringify(list).length;
          }
          return bytes;
        })().then(done, e => done(String(e)));""", CALLS)
    return f"{CALLS} answers of {json.dumps(answered)} bytes in all"


ROUNDS = {"large": large_round, "small": small_round, "calls": calls_round}


def main():
    desktop.BINARY = os.path.abspath(sys.argv[1])
    counts = [int(a) for a in sys.argv[2:5]] + [3, 3, 1][len(sys.argv[2:5]):]
    plan = ["large"] * counts[0] + ["small"] * counts[1] + ["calls"] * counts[2]
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.bind(("127.0.0.1", 0))
    sender.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    desk = desktop.Desktop()
    try:
        app = desk.app_pid
        desk.driver.execute_script(memory.TAB_SCRIPT)
        mb = lambda kib: kib / MB  # noqa: E731
        start = settled_program(app)
        print(f"== soak: {' '.join(plan)}; program pid {app}")
        print(f"  start: program Pss {mb(start[0]):.0f} MB, RssAnon {mb(start[1]):.0f} MB; web "
              f"Pss/private {'/'.join(f'{mb(v):.0f}' for v in web_memory(app))} MB; load "
              f"{memory.load():.1f}")
        sys.stdout.flush()
        first = None
        worst = 0.0
        for n, kind in enumerate(plan):
            said = ROUNDS[kind](desk, sender)
            flood = program_memory(app)
            if kind != "calls":
                close_tabs(desk.driver)
            closed = settled_program(app)
            if first is None:
                first = closed
            off = mb(closed[0] - first[0])
            worst = max(worst, abs(off))
            web = web_memory(app)
            print(f"  round {n + 1} {kind} ({said}): program Pss {mb(flood[0]):.0f} MB at the "
                  f"end of its traffic, {mb(closed[0]):.0f} MB closed ({off:+.1f} MB from the "
                  f"first closed round), RssAnon {mb(closed[1]):.0f} MB; web Pss/private "
                  f"{mb(web[0]):.0f}/{mb(web[1]):.0f} MB; load {memory.load():.1f}")
            sys.stdout.flush()
        print(f"  the program's Pss after each closed round within {worst:.1f} MB of the first "
              f"(target {TARGET_MB}): {'holds' if worst <= TARGET_MB else 'fails'}")
    finally:
        desk.stop()
        sender.close()


if __name__ == "__main__":
    main()
