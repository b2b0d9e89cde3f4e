#!/usr/bin/env python3
"""Serves the web updater and the test's harness on 127.0.0.1, and takes the harness's report.

Usage: page_server.py PAGE_DIR HARNESS_DIR PORT_FILE REPORT_FILE [PORT]

Files come from PAGE_DIR, or from HARNESS_DIR for the names that start with "harness". A POST to
/report is written to REPORT_FILE (through a temporary file, so that a reader sees it whole).
The server listens on PORT (by default a free one) and writes the port to PORT_FILE once it
listens. Runs until it is killed.
"""
import http.server
import os
import sys


def main():
    page_dir, harness_dir, port_file, report_file = sys.argv[1:5]
    port = int(sys.argv[5]) if len(sys.argv) > 5 else 0

    class Handler(http.server.SimpleHTTPRequestHandler):
        extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                          ".wasm": "application/wasm", ".js": "text/javascript"}

        def translate_path(self, path):
            name = path.split("?", 1)[0].lstrip("/") or "index.html"
            folder = harness_dir if name.startswith("harness") else page_dir
            return os.path.join(folder, os.path.basename(name))

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            if self.path.startswith("/report"):
                with open(report_file + ".part", "wb") as out:
                    out.write(body)
                os.replace(report_file + ".part", report_file)
            self.send_response(204)
            self.end_headers()

        def log_message(self, format, *args):
            # One line per request, for a test that got no report to show what was asked.
            with open(report_file + ".log", "a", encoding="utf-8") as log:
                log.write((format % args) + "\n")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    with open(port_file + ".part", "w", encoding="ascii") as out:
        out.write(str(server.server_address[1]))
    os.replace(port_file + ".part", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
