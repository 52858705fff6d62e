"""The window, the private scheme and the page's bridge, end to end."""

import http.server
import os
import re
import subprocess
import tempfile
import threading
import time
import unittest

import desktop
import page


class CountingServer:
    """A web server on 127.0.0.1 that only counts the requests it gets."""

    def __init__(self):
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.end_headers()
                self.wfile.write(b"<html><body>elsewhere</body></html>")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)


class ShellTest(page.WindowTest):
    def setUp(self):
        # A test that navigated leaves the page at the shell's start again.
        if not self.driver.current_url.startswith("tarnwick://localhost/index.html"):
            self.driver.get("tarnwick://localhost/index.html")

    def inner_size(self):
        return self.driver.execute_script("return [window.innerWidth, window.innerHeight]")

    def test_window_size_title_and_minimum(self):
        window = self.desk.top_window()
        self.assertIn('"Tarnwick"', self.desk.x11("xprop", "-id", window, "_NET_WM_NAME"))
        self.assertEqual(self.inner_size(), [1280, 820])
        geometry = self.desk.x11("xwininfo", "-id", window)
        self.assertIn("Width: 1280", geometry)
        self.assertIn("Height: 820", geometry)
        # The window manager is told the minimum too, and the window carries the 32 × 32 icon.
        hints = self.desk.x11("xprop", "-id", window, "WM_NORMAL_HINTS", "_NET_WM_ICON")
        self.assertIn("program specified minimum size: 960 by 640", hints)
        self.assertIn("Icon (32 x 32)", hints)
        self.desk.screenshot("shell-empty-stage.png")
        try:
            for requested, expected in [((500, 400), [960, 640]), ((900, 700), [960, 700]),
                                        ((1500, 950), [1500, 950])]:
                with self.subTest(requested=requested):
                    self.driver.set_window_size(*requested)
                    desktop.wait_until(lambda: self.inner_size() == expected, desktop.WAIT,
                                       f"inner size {expected}")
        finally:
            self.driver.set_window_size(1280, 820)

    def test_page_shell_and_script_load(self):
        shell = self.driver.execute_script("""
            const scripts = [...document.querySelectorAll('script')];
            const sheets = [...document.querySelectorAll('link[rel=stylesheet]')];
            const logo = document.querySelector('.empty-logo');
            return {
              title: document.title,
              scripts: scripts.map(s => [s.type, s.getAttribute('src'), s.crossOrigin]),
              sheets: sheets.map(l => l.getAttribute('href')),
              logo: logo && [logo.alt, logo.naturalWidth, logo.naturalHeight, logo.complete],
              styled: getComputedStyle(document.querySelector('.empty')).display,
              bridge: typeof window.__TARNWICK__?.invoke,
            };""")
        self.assertEqual(shell["title"], "Tarnwick")
        self.assertEqual(len(shell["scripts"]), 1)
        kind, src, crossorigin = shell["scripts"][0]
        self.assertEqual(kind, "module")
        self.assertRegex(src, r"^/assets/index-[\w-]+\.js$")
        self.assertEqual(crossorigin, "anonymous")
        self.assertEqual(len(shell["sheets"]), 1)
        self.assertRegex(shell["sheets"][0], r"^/assets/index-[\w-]+\.css$")
        self.assertEqual(shell["logo"], ["TOVIK", 1024, 213, True])
        self.assertEqual(shell["styled"], "grid")
        self.assertEqual(shell["bridge"], "function")

    def test_served_types_and_unknown_paths(self):
        answers = self.desk.call("""
            const paths = arguments[0];
            Promise.all(paths.map(p => fetch(p).then(async r =>
                [p, r.status, r.headers.get('content-type'), await r.text()])))
              .then(done, e => done(String(e)));""",
            ["/index.html", "/", "/no/such/page", "/assets", "/index", "/assets/missing.js",
             self.driver.execute_script(
                 "return document.querySelector('script[type=module]').getAttribute('src')"),
             self.driver.execute_script(
                 "return document.querySelector('link[rel=stylesheet]').getAttribute('href')")])
        self.assertIsInstance(answers, list, answers)
        shell_text = answers[0][3]
        self.assertIn('<div id="root"></div>', shell_text)
        # The shell's own language, until the page sets the one in effect.
        self.assertIn('<html lang="zh-CN">', shell_text)
        for path, status, mime, text in answers[:6]:
            with self.subTest(path=path):
                self.assertEqual((status, mime, text), (200, "text/html", shell_text))
        self.assertEqual(answers[6][1:3], [200, "text/javascript"])
        self.assertEqual(answers[7][1:3], [200, "text/css"])
        # No content security policy is added to what the scheme serves.
        csp = self.desk.call("""
            fetch('/index.html').then(r => done(r.headers.get('content-security-policy')));""")
        self.assertIsNone(csp)

    def test_a_path_naming_no_asset_shows_the_page(self):
        self.driver.get("tarnwick://localhost/sessions/42")
        desktop.wait_until(lambda: self.driver.execute_script(
            "return !!document.querySelector('.empty-logo')"),
            desktop.WAIT, "the page at an unknown path")
        self.assertEqual(self.driver.title, "Tarnwick")

    def test_unknown_command_rejects_with_plain_text(self):
        for args in ([], [{}], [{"request": {"id": 1}}]):
            with self.subTest(args=args):
                outcome = self.desk.call("""
                    window.__TARNWICK__.invoke('nope', ...arguments[0]).then(
                        v => done({resolved: v}), e => done({type: typeof e, value: e}));""",
                    args)
                self.assertEqual(outcome, {"type": "string", "value": "Command nope not found"})

    def test_commands_reach_the_program_state(self):
        # In place and as a task, through the real dispatcher: the state is registered with an
        # empty broker slot and no session, and a task's answer comes back to the page.
        cases = [
            ("mqtt_broker_status", {}, {"ok": {"running": False, "port": 0, "addresses": []}}),
            ("mqtt_broker_stop", {}, {"ok": {"running": False, "port": 0, "addresses": []}}),
            ("session_close", {"request": {"session_id": "s1"}}, {"err": "会话不存在"}),
            ("mqtt_subscribe", {"request": {"session_id": "s1", "topic": "a", "qos": 0}},
             {"err": "会话不存在"}),
            ("mqtt_broker_start", {"port": 0}, {"err": "端口必须在 1 到 65535 之间"}),
            ("mqtt_broker_start", {}, {"err": "invalid args `port` for command `mqtt_broker_start`: "
                                              "command mqtt_broker_start missing required key "
                                              "port"}),
        ]
        for cmd, args, expected in cases:
            with self.subTest(cmd=cmd, args=args):
                outcome = self.desk.call("""
                    window.__TARNWICK__.invoke(arguments[0], arguments[1]).then(
                        v => done({ok: v}), e => done({err: e}));""", cmd, args)
                self.assertEqual(outcome, expected)

    def test_listen_resolves_an_unlisten_function(self):
        outcome = self.desk.call("""
            window.__TARNWICK__.listen('session://frame', () => {}).then(
                u => { u(); u(); done(typeof u); }, e => done('rejected: ' + e));""")
        self.assertEqual(outcome, "function")

    def test_title_setter_changes_the_native_title(self):
        window = self.desk.top_window()
        try:
            for title in ["Tarnwick 调试工具", "Second title"]:
                with self.subTest(title=title):
                    outcome = self.desk.call("""
                        window.__TARNWICK__.setTitle(arguments[0]).then(
                            v => done({resolved: v === undefined}), e => done({rejected: e}));""",
                        title)
                    self.assertEqual(outcome, {"resolved": True})
                    desktop.wait_until(
                        lambda: f'"{title}"' in self.desk.x11("xprop", "-id", window,
                                                              "_NET_WM_NAME"),
                        desktop.WAIT, f"the window title {title!r}")
        finally:
            self.desk.call("window.__TARNWICK__.setTitle('Tarnwick').then(done, done);")

    def test_navigation_to_another_origin_is_refused(self):
        server = CountingServer()
        try:
            attempts = [
                "location.href = arguments[0];",
                "window.open(arguments[0]);",
                "const f = document.createElement('iframe'); f.src = arguments[0];"
                " document.body.appendChild(f);",
                "location.href = 'tarnwick://elsewhere/index.html';",
            ]
            for attempt in attempts:
                with self.subTest(attempt=attempt):
                    self.driver.execute_script(attempt, server.url)
                    # Long enough for a navigation that was let through to reach the server.
                    time.sleep(1.5)
                    self.assertEqual(server.requests, [])
                    self.assertTrue(
                        self.driver.current_url.startswith("tarnwick://localhost/"),
                        self.driver.current_url)
                    self.assertEqual(len(self.driver.window_handles), 1)
            outcome = self.desk.call("""
                window.__TARNWICK__.invoke('nope').then(v => done('resolved'), e => done(e));""")
            self.assertEqual(outcome, "Command nope not found")
        finally:
            server.stop()


class StartupTest(unittest.TestCase):
    def test_local_storage_persists_under_the_data_home(self):
        with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as root:
            first = desktop.Desktop(root=root)
            try:
                first.driver.execute_script("localStorage.setItem('quillmoor.e2e', '持久')")
            finally:
                first.stop()
            folder = os.path.join(root, "data", "com.quillmoor.app")
            self.assertTrue(os.path.isdir(folder), os.listdir(root))
            second = desktop.Desktop(root=root)
            try:
                self.assertEqual(
                    second.driver.execute_script("return localStorage.getItem('quillmoor.e2e')"),
                    "持久")
            finally:
                second.stop()

    def test_arguments_change_nothing(self):
        xvfb = desktop.Xvfb()
        try:
            with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as root:
                env = desktop.isolated_env(root, xvfb.display)
                program = subprocess.Popen([desktop.BINARY, "--help", "--display=:999", "-v"],
                                           env=env, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL)
                try:
                    def window():
                        tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env,
                                              capture_output=True, text=True,
                                              timeout=10).stdout
                        return '"Tarnwick": ("tarnwick" "Tarnwick")  1280x820' in tree
                    desktop.wait_until(window, 90, "the window")
                    self.assertIsNone(program.poll())
                finally:
                    desktop.stop_pid(program)
        finally:
            xvfb.stop()


    def test_no_display_stops_with_status_101(self):
        with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as root:
            env = desktop.isolated_env(root)
            for args in ([], ["--help"], ["index.html", "-v"]):
                with self.subTest(args=args):
                    done = subprocess.run([desktop.BINARY, *args], env=env, capture_output=True,
                                          timeout=30)
                    self.assertEqual(done.returncode, 101)
                    self.assertEqual(done.stdout, b"")
                    self.assertEqual(
                        done.stderr.decode(),
                        "Tarnwick启动失败: failed to initialize GTK: cannot open display\n")


if __name__ == "__main__":
    unittest.main()
