#!/usr/bin/env python3
"""A stand-in for Debian's archive on the loopback address, for tests.

  archive_standin.py [--indexes <folder>] <upstream> <status> <pattern> [<kept name>...]

Forwards every request to <upstream> (for example http://deb.debian.org), so
that apt reads Debian's own signed indexes, or, where <upstream> is a folder,
serves that folder's files (404 for any other), except that a file whose name
matches <pattern> and is none of the kept names is answered with <status>
and an error page, as a failing mirror or proxy would answer. With
--indexes, the archive's indexes (every path with a /dists/ folder) come
from that folder, in the archive's layout, and the rest from <upstream>:
what the archive lists is the test's, what it serves Debian's. Prints
"listening on <port>" once it serves; stops when it is killed, or after ten
minutes."""

import http.server
import os
import re
import shutil
import sys
import threading
import urllib.error
import urllib.request

arguments = sys.argv[1:]
indexes = None
if arguments[:1] == ["--indexes"]:
    indexes, arguments = arguments[1], arguments[2:]
upstream, status, pattern, kept = arguments[0].rstrip("/"), int(arguments[1]), re.compile(arguments[2]), set(arguments[3:])
FORWARDED = ("If-Modified-Since", "If-None-Match", "Range", "If-Range", "Accept-Encoding")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, body):
        name = self.path.rsplit("/", 1)[-1]
        if pattern.search(name) and name not in kept:
            page = f"<html><body>{status} from the stand-in archive</body></html>\n".encode()
            self.send_response(status)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            if body:
                self.wfile.write(page)
            return
        if indexes and "/dists/" in self.path:
            self.serve_file(os.path.join(indexes, os.path.normpath(self.path.split("?")[0]).lstrip("/")), body)
            return
        if os.path.isdir(upstream):
            self.serve_file(os.path.join(upstream, os.path.normpath(self.path.split("?")[0]).lstrip("/")), body)
            return
        request = urllib.request.Request(upstream + self.path, method=self.command,
                                         headers={h: self.headers[h] for h in FORWARDED if self.headers[h]})
        try:
            response = urllib.request.urlopen(request, timeout=120)
        except urllib.error.HTTPError as e:
            response = e
        with response:
            self.send_response(response.status if hasattr(response, "status") else response.code)
            for header, value in response.headers.items():
                if header.lower() not in ("connection", "transfer-encoding", "keep-alive"):
                    self.send_header(header, value)
            self.end_headers()
            if body:
                shutil.copyfileobj(response, self.wfile)

    def serve_file(self, path, body):
        if not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(path, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if body:
            self.wfile.write(data)

    def do_GET(self):
        self.answer(True)

    def do_HEAD(self):
        self.answer(False)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
stop = threading.Timer(600, server.shutdown)
stop.daemon = True
stop.start()
print(f"listening on {server.server_address[1]}", flush=True)
server.serve_forever()
