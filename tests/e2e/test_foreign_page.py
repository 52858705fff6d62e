"""A page from another address in the real window calls the bridge as our page does, and is
refused: no command runs for it.

The program itself shows nothing but its own origin; the build driven here differs from it only in
letting the view show pages of a web server on 127.0.0.1.
"""

import os
import select
import subprocess
import sys
import threading
import unittest

import desktop
import page

FOREIGN_PAGES_BINARY = os.environ.get("TARNWICK_FOREIGN_PAGES_BINARY", "")
OWN_PAGE = "tarnwick://localhost/index.html"

# A web server for the foreign page and a TCP listener a session could connect to, both on
# 127.0.0.1. It prints both ports, then one line for each page asked for and each connection.
PEER = r"""
import http.server, socket, sys, threading
lock = threading.Lock()
def say(*words):
    with lock:
        print(*words, flush=True)
class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        say("GET", self.path)
        body = b"<!doctype html><title>elsewhere</title><body>elsewhere</body>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen()
web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
say(web.server_address[1], listener.getsockname()[1])
threading.Thread(target=web.serve_forever, daemon=True).start()
held = []
while True:
    conn, _ = listener.accept()
    held.append(conn)
    say("accepted")
"""

# How a page reaches the backend: the page's own object, or a message straight to the handler
# under it, which answers with the envelope's text.
CALL = """
const [how, cmd, args] = arguments;
const bridge = window.__TARNWICK__;
let call;
if (how === 'invoke') call = bridge.invoke(cmd, args);
else if (how === 'setTitle') call = bridge.setTitle(args.title);
else call = window.webkit.messageHandlers.tarnwick.postMessage({cmd, args: JSON.stringify(args)});
call.then((v) => done({ok: v === undefined ? null : v}), (e) => done({err: e}));
"""


class Peer:
    def __init__(self):
        self.process = subprocess.Popen([sys.executable, "-c", PEER], stdout=subprocess.PIPE,
                                        text=True)
        ready, _, _ = select.select([self.process.stdout], [], [], 15)
        if not ready:
            self.stop()
            raise RuntimeError("the peer did not start")
        web, listener = map(int, self.process.stdout.readline().split())
        self.url = f"http://127.0.0.1:{web}/"
        self.listener_port = listener
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.strip())

    def stop(self):
        desktop.stop_pid(self.process)
        if hasattr(self, "reader"):
            self.reader.join(5)
        self.process.stdout.close()


class ForeignPageTest(page.WindowTest):
    binary = FOREIGN_PAGES_BINARY

    @classmethod
    def setUpClass(cls):
        if not cls.binary:
            raise RuntimeError("TARNWICK_FOREIGN_PAGES_BINARY names no program")
        super().setUpClass()

    def setUp(self):
        self.peer = Peer()
        self.addCleanup(self.peer.stop)

    def show(self, url, loaded):
        self.driver.get(url)
        desktop.wait_until(lambda: self.driver.current_url == url and self.driver.execute_script(
            "return document.readyState === 'complete' && " + loaded),
            desktop.WAIT, f"{url} to be shown")

    def call(self, how, cmd, args):
        return self.desk.call(CALL, how, cmd, args)

    def title(self):
        return self.desk.x11("xprop", "-id", self.desk.top_window(), "_NET_WM_NAME")

    def test_a_page_from_another_address_gets_no_command(self):
        session = {"request": {"id": "s1", "config": {
            "kind": "tcp_client", "host": "127.0.0.1", "port": self.peer.listener_port}}}
        broker = {"port": desktop.free_port()}
        self.show(self.peer.url, "document.body.textContent === 'elsewhere'")
        self.assertIn("GET /", self.peer.lines)
        # The page gets the same object as ours, so it can call exactly as ours does.
        self.assertEqual(self.driver.execute_script("return typeof window.__TARNWICK__?.invoke"),
                         "function")
        self.desk.screenshot("foreign-page.png")

        refused = "Command {} refused outside tarnwick://localhost/"
        cases = [
            ("invoke", "session_open", session, {"err": refused.format("session_open")}),
            ("invoke", "mqtt_broker_start", broker, {"err": refused.format("mqtt_broker_start")}),
            ("setTitle", "plugin:window|set_title", {"title": "elsewhere"},
             {"err": refused.format("plugin:window|set_title")}),
            ("post", "session_open", session,
             {"ok": '{"err":"%s"}' % refused.format("session_open")}),
        ]
        for how, cmd, args, expected in cases:
            with self.subTest(how=how, cmd=cmd):
                self.assertEqual(self.call(how, cmd, args), expected)

        # Back on our own page, the backend shows that none of them ran: the same calls go
        # through now, the first of their kind.
        self.show(OWN_PAGE, "!!document.querySelector('.empty-logo')")
        self.assertIn('"Tarnwick"', self.title())
        self.assertEqual(self.call("invoke", "mqtt_broker_status", {}),
                         {"ok": {"running": False, "port": 0, "addresses": []}})
        self.assertEqual(self.peer.lines.count("accepted"), 0)
        try:
            # A session "s1" opened for the foreign page would refuse a second one.
            self.assertEqual(self.call("invoke", "session_open", session), {"ok": None})
            desktop.wait_until(lambda: "accepted" in self.peer.lines, desktop.WAIT,
                               "our session to connect")
        finally:
            self.call("invoke", "session_close", {"request": {"session_id": "s1"}})
        self.assertEqual(self.peer.lines.count("accepted"), 1)


if __name__ == "__main__":
    unittest.main()
