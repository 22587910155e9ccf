#!/usr/bin/python3
"""An HTTPS server on 127.0.0.1 that answers every GET with one body.

usage: feed_server.py CERT KEY BODY_FILE PORT_FILE
Writes the port to PORT_FILE once listening, and one line "GET PATH" to
stdout for each request.
"""
import http.server
import os
import ssl
import sys

cert, key, body_file, port_file = sys.argv[1:5]
body = open(body_file, "rb").read()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        sys.stdout.write("GET %s\n" % self.path)
        sys.stdout.flush()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as out:
    out.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
