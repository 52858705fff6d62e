"""The local server of the benchmark's plain page: the reference page outside the program.

It serves the reference page as built for the program, with a bridge of its own in place of the
program's: the page's commands are posted to /invoke, and its events come as Server-Sent Events
from /events, each message the JSON text of a batch [[event, payload], ...] as the program's
bridge hands them over. A session it opens is a TCP client, read as the program's backend reads
one (up to 8 KB a read, each read one frame, stamped with the local time it was taken at); what
was read while the page's stream was busy goes out as one batch.

usage: /usr/bin/python3 plain_server.py <reference page as built>
prints "port <n>" once listening on 127.0.0.1; runs until stopped.
"""

import datetime
import http.server
import json
import socket
import socketserver
import sys
import threading

READ_SIZE = 8192

SHIM = r"""<script>
(() => {
  const listeners = new Map();
  let nextId = 1;
  const deliver = (batch) => {
    for (const [event, payload] of batch) {
      const forEvent = listeners.get(event);
      if (!forEvent) continue;
      for (const handler of [...forEvent.values()]) {
        try { handler({ event, payload }); } catch (e) { console.error(e); }
      }
    }
  };
  new EventSource('/events').onmessage = (m) => deliver(JSON.parse(m.data));
  window.__TARNWICK__ = {
    invoke(cmd, args) {
      return fetch('/invoke', { method: 'POST', body: JSON.stringify({ cmd, args }) })
        .then((r) => r.json())
        .then((e) => (Object.prototype.hasOwnProperty.call(e, 'err') ? Promise.reject(e.err) : e.ok));
    },
    listen(event, handler) {
      const id = nextId++;
      let forEvent = listeners.get(event);
      if (!forEvent) listeners.set(event, (forEvent = new Map()));
      forEvent.set(id, handler);
      return Promise.resolve(() => listeners.get(event)?.delete(id));
    },
  };
})();
</script>"""


class Events:
    """What waits for the page's stream, and the sessions' sockets."""

    def __init__(self):
        self.ready = threading.Condition()
        self.pending = []
        self.sockets = {}

    def push(self, name, payload):
        with self.ready:
            self.pending.append([name, payload])
            self.ready.notify()

    def take(self):
        with self.ready:
            while not self.pending:
                self.ready.wait()
            batch, self.pending = self.pending, []
            return batch


EVENTS = Events()


def now_text():
    return datetime.datetime.now().strftime("%H:%M:%S.%f")[:-3]


def state(session_id, name, message=None):
    EVENTS.push("session://state", {"session_id": session_id, "state": name, "message": message,
                                    "clients": [], "listen_addr": None})


def frame(session_id, direction, data, text, peer):
    EVENTS.push("session://frame", {"session_id": session_id, "ts": now_text(),
                                    "direction": direction, "bytes": list(data), "text": text,
                                    "peer": peer})


def read_session(session_id, sock, peer):
    try:
        while True:
            data = sock.recv(READ_SIZE)
            if not data:
                break
            frame(session_id, "rx", data, None, peer)
    except OSError:
        pass
    state(session_id, "disconnected")


def invoke(cmd, args):
    request = args.get("request", {})
    session_id = request.get("session_id") or request.get("id")
    if cmd == "session_open":
        config = request["config"]
        sock = socket.create_connection((config["host"], config["port"]))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        EVENTS.sockets[session_id] = sock
        host, port = sock.getpeername()[:2]
        peer = f"{host}:{port}"
        state(session_id, "connected", f"已连接 {peer}")
        frame(session_id, "info", b"", f"已连接 {peer}", peer)
        threading.Thread(target=read_session, args=(session_id, sock, peer), daemon=True).start()
        return None
    if cmd == "session_close":
        sock = EVENTS.sockets.pop(session_id, None)
        if sock:
            sock.shutdown(socket.SHUT_RDWR)
            sock.close()
        return None
    raise ValueError(f"unknown command {cmd}")


class Handler(http.server.BaseHTTPRequestHandler):
    page = b""

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/events"):
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            try:
                while True:
                    batch = EVENTS.take()
                    self.wfile.write(b"data: " + json.dumps(batch, separators=(",", ":")).encode()
                                     + b"\n\n")
                    self.wfile.flush()
            except OSError:
                return
        elif self.path.startswith("/reference.html"):
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(self.page)))
            self.end_headers()
            self.wfile.write(self.page)
        else:
            self.send_error(404)

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        try:
            answer = {"ok": invoke(body["cmd"], body.get("args") or {})}
        except (OSError, KeyError, ValueError) as error:
            answer = {"err": str(error)}
        data = json.dumps(answer).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        page = f.read()
    Handler.page = page.replace("<head>", "<head>\n" + SHIM, 1).encode()
    server = Server(("127.0.0.1", 0), Handler)
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
