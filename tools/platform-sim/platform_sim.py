#!/usr/bin/env python3
"""A stand-in for the remote invoicing platform, for tests and the local demo run.

HTTPS with mutual TLS on 127.0.0.1: the server presents prdcert/sim-server.pem and accepts
only clients whose certificate the platform authority prdcert/ca.crt issued. It answers the
five platform calls from a scenario (README.md), records every call it receives, and offers
control endpoints under /__control/ to change the scenario and read the record back.

Python standard library only, on purpose: it shares nothing with the service's own HTTP code.
"""

import argparse
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from sim_calls import HANDLERS, handle_call, render  # noqa: E402
from sim_forms import FormError, parse_body  # noqa: E402
from sim_scenario import ScenarioError, load_file  # noqa: E402
from sim_state import State  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
MAX_BODY = 512 * 1024 * 1024
HANDSHAKE_TIMEOUT = 15
IDLE_TIMEOUT = 300  # longer than any client keeps an idle connection
CONTROL = "/__control/"


class BadRequest(Exception):
    def __init__(self, status, text):
        super().__init__(text)
        self.status = status


class Handler(BaseHTTPRequestHandler):
    """One instance per TLS connection; handle() serves its requests one after another."""

    protocol_version = "HTTP/1.1"  # keep-alive; every answer has a Content-Length
    server_version = "platform-sim"
    sys_version = ""
    timeout = IDLE_TIMEOUT

    def setup(self):
        super().setup()
        self.had_call = False

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("platform-sim: %s %s\n" % (self.address_string(), fmt % args))

    def do_GET(self):
        self.dispatch()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_GET

    # Plumbing.
    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            out = bytearray()
            while True:
                line = self.rfile.readline(65537)
                try:
                    size = int(line.split(b";")[0].strip(), 16)
                except ValueError:
                    raise BadRequest(400, "bad chunk size") from None
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                if len(out) + size > MAX_BODY:
                    raise BadRequest(413, "body too large")
                out += self.rfile.read(size)
                self.rfile.readline()
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            raise BadRequest(400, "bad Content-Length") from None
        if length < 0 or length > MAX_BODY:
            raise BadRequest(413, "body too large")
        body = self.rfile.read(length)
        if len(body) != length:
            raise BadRequest(400, "body shorter than Content-Length")
        return body

    def send_bytes(self, status, content_type, body):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        # Head and body in one write, so one TLS record carries a small answer.
        self._headers_buffer.append(b"\r\n" + body)
        self.flush_headers()

    def send_json(self, status, value):
        body = json.dumps(value, ensure_ascii=False).encode("utf-8")
        self.send_bytes(status, "application/json; charset=utf-8", body)

    def send_text(self, status, text):
        self.send_bytes(status, "text/plain; charset=utf-8", (text + "\n").encode("utf-8"))

    def dispatch(self):
        url = urllib.parse.urlsplit(self.path)
        try:
            body = self.read_body()
            if url.path.startswith(CONTROL):
                self.control(url, body)
            elif url.path in HANDLERS:
                self.platform_call(url, body)
            else:
                self.send_text(404, "no such call")
        except BadRequest as e:
            self.close_connection = True
            self.send_text(e.status, str(e))

    # The platform.
    def platform_call(self, url, body):
        state = self.server.state
        scn = state.scenario()
        content_type = self.headers.get("Content-Type", "")
        try:
            form, parts = parse_body(content_type, body)
            outcome = handle_call(scn, url.path, self.command, form, parts,
                                  turn_of=state.upload_turn)
        except FormError as e:
            form, parts = {}, []
            outcome = {"status": 400, "body": f"bad form body: {e}\n"}
        answer = render(scn, outcome)
        state.record(
            connection=self.server.connection_of(self.connection),
            first_on_connection=not self.had_call,
            method=self.command,
            path=url.path,
            query=urllib.parse.parse_qs(url.query, keep_blank_values=True),
            headers=[[k, v] for k, v in self.headers.items()],
            form=form,
            parts=parts,
            answer=self.describe(outcome, answer),
        )
        self.had_call = True
        delay = outcome.get("delay_ms", 0)
        if delay:
            time.sleep(delay / 1000.0)
        if answer is None:
            # Close without a byte of answer, as a platform that died mid-request would.
            self.close_connection = True
            return
        self.send_bytes(*answer)

    @staticmethod
    def describe(outcome, answer):
        if answer is None:
            return {"no_answer": True}
        status, _, body = answer
        described = {"status": status}
        if status == 200 and "body" not in outcome:
            described["code"] = json.loads(body)["code"]
        return described

    # Control endpoints.
    def control(self, url, body):
        state = self.server.state
        what = url.path[len(CONTROL):]
        query = urllib.parse.parse_qs(url.query)
        method = self.command
        if what == "scenario" and method == "GET":
            return self.send_json(200, state.scenario())
        if what == "scenario" and method in ("PUT", "POST", "PATCH"):
            try:
                value = json.loads(body.decode("utf-8"))
                if method == "PUT":
                    scn = state.replace_scenario(value)
                else:
                    scn = state.patch_scenario(value)
            except (ValueError, ScenarioError) as e:
                return self.send_json(400, {"error": str(e)})
            return self.send_json(200, scn)
        if what == "requests" and method == "GET":
            try:
                since = int(query.get("since", ["0"])[0])
            except ValueError:
                return self.send_json(400, {"error": "since: an integer"})
            path = query.get("path", [None])[0]
            return self.send_json(200, state.records(path=path, since=since))
        if what == "requests" and method == "DELETE":
            state.clear_records()
            return self.send_json(200, {})
        if what == "stats" and method == "GET":
            return self.send_json(200, state.stats())
        if what == "reset" and method == "POST":
            state.reset()
            return self.send_json(200, {})
        return self.send_json(404, {"error": "no such control endpoint"})


class SimServer(ThreadingHTTPServer):
    """Accepts TCP connections and runs each TLS handshake on the connection's own thread,
    so a slow or failing client never holds up the others."""

    daemon_threads = True
    block_on_close = False

    def __init__(self, address, tls, state, verbose=False):
        super().__init__(address, Handler)
        self.tls = tls
        self.state = state
        self.verbose = verbose
        self._ids = {}
        self._ids_lock = threading.Lock()

    def connection_of(self, conn):
        with self._ids_lock:
            return self._ids.get(id(conn))

    def process_request_thread(self, request, client_address):
        try:
            # Answers go out as small writes; without this, Nagle's algorithm and the
            # client's delayed ACK hold each answer back for tens of milliseconds.
            request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            request.settimeout(HANDSHAKE_TIMEOUT)
            conn = self.tls.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError) as e:
            self.state.handshake_failed()
            if self.verbose:
                sys.stderr.write(f"platform-sim: handshake failed: {e}\n")
            request.close()
            return
        number = self.state.new_connection()
        with self._ids_lock:
            self._ids[id(conn)] = number
        try:
            self.finish_request(conn, client_address)
        except Exception:
            self.handle_error(conn, client_address)
        finally:
            with self._ids_lock:
                self._ids.pop(id(conn), None)
            self.shutdown_request(conn)

    def handle_error(self, request, client_address):
        kind = sys.exc_info()[0]
        if kind and issubclass(kind, (ConnectionError, ssl.SSLError, socket.timeout)):
            return  # the client went away or gave up; nothing to report
        super().handle_error(request, client_address)


def tls_context(cert_dir):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(os.path.join(cert_dir, "sim-server.pem"),
                        os.path.join(cert_dir, "sim-server.key"))
    ctx.load_verify_locations(cafile=os.path.join(cert_dir, "ca.crt"))
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


def record_path(arg):
    if arg and (os.path.isdir(arg) or arg.endswith(os.sep)):
        os.makedirs(arg, exist_ok=True)
        return os.path.join(arg, "requests.jsonl")
    return arg


def write_port_file(path, port):
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "w") as f:
        f.write(f"{port}\n")
    os.replace(tmp, path)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cert-dir", required=True,
                    help="folder with ca.crt (platform authority), sim-server.pem, sim-server.key")
    ap.add_argument("--port", type=int, default=0, help="TCP port on 127.0.0.1; 0 picks one")
    ap.add_argument("--scenario", default=os.path.join(HERE, "demo-scenario.json"))
    ap.add_argument("--record", help="JSON-lines file (or folder for requests.jsonl)")
    ap.add_argument("--port-file", help="file that receives the listening port")
    ap.add_argument("--no-file-bytes", action="store_true",
                    help="record uploaded files by size and SHA-256 only")
    ap.add_argument("--verbose", action="store_true", help="log every request to stderr")
    args = ap.parse_args(argv)

    try:
        scenario = load_file(args.scenario)
        tls = tls_context(args.cert_dir)
        state = State(scenario, record_path(args.record), not args.no_file_bytes)
        server = SimServer(("127.0.0.1", args.port), tls, state, args.verbose)
    except (OSError, ssl.SSLError, ScenarioError) as e:
        print(f"platform-sim: {e}", file=sys.stderr)
        return 2

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    port = server.server_address[1]
    if args.port_file:
        write_port_file(args.port_file, port)
    worker = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2},
                              daemon=True)
    worker.start()
    print(f"platform-sim listening on https://127.0.0.1:{port}", flush=True)
    while not stop.wait(0.5):
        pass
    server.shutdown()
    server.server_close()
    state.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
