#!/usr/bin/env python3
"""A scripted HTTPS server on 127.0.0.1 for the usage tests.

    usage_test_server.py CERT KEY

Prints {"event": "port", "port": n} once listening. Reads commands from stdin, one JSON object
a line:
    {"cmd": "push", "status": 429, "headers": [["Retry-After", "2"]], "hold": false}
        queues the answer to the next request (unqueued requests get 200);
        a held answer waits for "release" (or for the client to go away)
    {"cmd": "release"}
Writes one JSON object a line to stdout for every event:
    {"event": "request", "method", "path", "headers": [[name, value]], "body"}
    {"event": "disconnected", "path"}   a held request's client went away
    {"event": "tls-failed"}             a client did not complete the handshake
"""
import http.server
import json
import select
import socketserver
import ssl
import sys
import threading

lock = threading.Lock()
responses = []
released = threading.Event()


def emit(obj):
    with lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        with lock:
            answer = responses.pop(0) if responses else {"status": 200}
        emit({"event": "request", "method": self.command, "path": self.path,
              "headers": [[k, v] for k, v in self.headers.items()],
              "body": body.decode("utf-8", "replace")})
        if answer.get("hold"):
            while not released.is_set():
                readable, _, _ = select.select([self.connection], [], [], 0.05)
                if readable:
                    try:
                        self.connection.settimeout(0.05)
                        data = self.connection.recv(1)
                    except (ssl.SSLError, OSError):
                        data = b""
                    if not data:
                        emit({"event": "disconnected", "path": self.path})
                        self.close_connection = True
                        return
        payload = b"{}"
        try:
            self.send_response(int(answer.get("status", 200)))
            for name, value in answer.get("headers", []):
                self.send_header(name, value)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)
        except OSError:
            self.close_connection = True

    do_POST = handle_any
    do_GET = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, context):
        super().__init__(("127.0.0.1", 0), Handler)
        self.context = context

    def get_request(self):
        sock, address = self.socket.accept()
        return sock, address

    def finish_request(self, request, client_address):
        # The handshake runs on the request's own thread, so that a client
        # that fails it (an untrusted certificate) never stalls the others.
        try:
            request = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            emit({"event": "tls-failed"})
            request.close()
            return
        self.RequestHandlerClass(request, client_address, self)


def read_commands():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        command = json.loads(line)
        if command["cmd"] == "push":
            with lock:
                responses.append(command)
        elif command["cmd"] == "release":
            released.set()
    # The test went away: so does the server.
    released.set()
    import os
    os._exit(0)


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server = Server(context)
    threading.Thread(target=read_commands, daemon=True).start()
    emit({"event": "port", "port": server.server_address[1]})
    server.serve_forever()


if __name__ == "__main__":
    main()
