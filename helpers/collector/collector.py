#!/usr/bin/env python3
"""report-collector: a small local crash report server for demos and tests.

    report-collector --store DIR [--port N] [--status CODE] [--discard]
                     [--stop-sending VERSION] [--crash-id TEXT]
                     [--answer normal|empty|garbage|no-crashid]
                     [--delay SECONDS] [--no-answer]

Listens on 127.0.0.1, prints "PORT <n>" as its first line and serves until
it is killed. A report (a multipart/form-data POST to any path outside the
telemetry route) is stored under DIR/reports/<crash id>/: "extra.json" (the
exact bytes of the "extra" part), one file per other part named by its field
name, "parts.json" (the parts in arrival order) and "request.json" (method,
path, headers). A crash ping POSTed to
/submit/telemetry/<id>/crash/<product>/<version>/<channel>/<buildid>?v=4 is
stored as DIR/pings/<id>.json when its body is JSON whose "id" is <id>.

The request body is streamed to disk and split at the boundaries over a
memory map, so a large minidump costs one pass; the part headers are parsed
with the email package.
"""
import argparse
import email.message
import email.parser
import email.utils
import http.server
import itertools
import json
import mmap
import os
import re
import signal
import sys
import threading
import time
import urllib.parse
import uuid

CHUNK = 1 << 20
PING_ROUTE = re.compile(r"^/submit/telemetry/([^/]+)/crash/([^/]+)/([^/]+)/([^/]+)/([^/]+)$")
SAFE_NAME = re.compile(r"^[A-Za-z0-9_-]+$")
SAFE_PING_ID = re.compile(r"^[A-Za-z0-9_-][A-Za-z0-9._-]*$")
GARBAGE_ANSWER = b"<html><body>\x00\xff internal gateway page</body></html>\n"


class MalformedBody(Exception):
    pass


def canonical_header_name(name):
    return "-".join(word.capitalize() for word in name.split("-"))


def multipart_boundary(content_type):
    """The boundary of a multipart/form-data Content-Type, or None."""
    message = email.message.Message()
    message["Content-Type"] = content_type or ""
    if message.get_content_type() != "multipart/form-data":
        return None
    boundary = message.get_param("boundary")
    if not boundary or not isinstance(boundary, str):
        return None
    return boundary.encode("latin-1")


def parse_part_headers(block):
    headers = email.parser.BytesHeaderParser().parsebytes(block + b"\r\n\r\n")
    if headers.get("Content-Disposition") is None:
        raise MalformedBody("part without Content-Disposition")
    name = headers.get_param("name", header="content-disposition")
    if name is None:
        raise MalformedBody("part without a field name")
    name = email.utils.collapse_rfc2231_value(name)
    filename = headers.get_filename()
    content_type = headers.get("Content-Type")
    return name, filename, content_type.strip() if content_type else None


def split_multipart(body, boundary):
    """Yields (header block, start, end) for each part of the body held in
    the buffer body; raises MalformedBody on anything but a complete body."""
    delimiter = b"--" + boundary
    position = body.find(delimiter)
    if position < 0 or (position > 0 and body[position - 2:position] != b"\r\n"):
        raise MalformedBody("no opening boundary")
    position += len(delimiter)
    while True:
        tail = body[position:position + 2]
        if tail == b"--":
            return
        if tail != b"\r\n":
            raise MalformedBody("bad text after a boundary")
        header_end = body.find(b"\r\n\r\n", position)
        if header_end < 0:
            raise MalformedBody("part headers not terminated")
        start = header_end + 4
        end = body.find(b"\r\n" + delimiter, start)
        if end < 0:
            raise MalformedBody("no closing boundary")
        yield body[position + 2:header_end], start, end
        position = end + 2 + len(delimiter)


class Collector:
    def __init__(self, options):
        self.options = options
        self.store = os.path.abspath(options.store)
        self.reports = os.path.join(self.store, "reports")
        self.pings = os.path.join(self.store, "pings")
        self.incoming = os.path.join(self.store, "incoming")
        for directory in (self.reports, self.pings, self.incoming):
            os.makedirs(directory, exist_ok=True)
        self.sequence = itertools.count(1)
        self.log_lock = threading.Lock()
        self.port = 0

    def log(self, text):
        with self.log_lock, open(os.path.join(self.store, "collector.log"), "a") as log:
            log.write("%s %s\n" % (time.strftime("%H:%M:%S"), text))

    def answer_text(self, crash_id):
        options = self.options
        if options.answer == "empty":
            return b""
        if options.answer == "garbage":
            return GARBAGE_ANSWER
        lines = []
        if options.answer != "no-crashid":
            lines.append("CrashID=" + (options.crash_id if options.crash_id is not None
                                       else crash_id))
        lines.append("ViewURL=http://127.0.0.1:%d/report/%s" % (self.port, crash_id))
        if options.discard:
            lines.append("Discarded=1")
        if options.stop_sending is not None:
            lines.append("StopSendingReportsFor=" + options.stop_sending)
        return "".join(line + "\n" for line in lines).encode()

    def store_report(self, handler, body_path, boundary, number):
        """Splits the spooled body into the report directory; returns the
        crash id. The directory is named by the generated id even when a
        different CrashID is answered, so a hostile one never names a path."""
        crash_id = "bp-" + str(uuid.uuid4())
        directory = os.path.join(self.reports, crash_id)
        parts = []
        with open(body_path, "rb") as spool:
            size = os.fstat(spool.fileno()).st_size
            body = mmap.mmap(spool.fileno(), size, access=mmap.ACCESS_READ) if size else b""
            try:
                pieces = list(split_multipart(body, boundary))
                seen = set()
                for block, start, end in pieces:
                    name, filename, content_type = parse_part_headers(block)
                    if name == "extra":
                        file_name = "extra.json"
                    elif SAFE_NAME.match(name) and name not in seen:
                        file_name = name
                    else:
                        raise MalformedBody("unusable field name %r" % name)
                    seen.add(name)
                    parts.append({"name": name, "filename": filename,
                                  "content_type": content_type, "size": end - start,
                                  "file": file_name, "_range": (start, end)})
                os.mkdir(directory)
                for part in parts:
                    start, end = part.pop("_range")
                    with open(os.path.join(directory, part["file"]), "wb") as out:
                        for offset in range(start, end, CHUNK):
                            out.write(body[offset:min(end, offset + CHUNK)])
            finally:
                if size:
                    body.close()
        request = {
            "sequence": number,
            "method": handler.command,
            "path": handler.path,
            "headers": {canonical_header_name(k): v for k, v in handler.headers.items()},
        }
        with open(os.path.join(directory, "parts.json"), "w") as f:
            json.dump(parts, f, indent=1)
        # Written last and renamed into place: its presence marks a complete
        # report for readers polling the store.
        with open(os.path.join(directory, ".request.json"), "w") as f:
            json.dump(request, f, indent=1)
        os.rename(os.path.join(directory, ".request.json"), os.path.join(directory, "request.json"))
        return crash_id


def make_handler(collector):
    options = collector.options

    class Handler(http.server.BaseHTTPRequestHandler):
        # 1.1 so that a client sending "Expect: 100-continue" is answered at
        # once instead of waiting for its own time-out.
        protocol_version = "HTTP/1.1"

        def log_message(self, format, *args):
            collector.log("%s %s" % (self.address_string(), format % args))

        def respond(self, status, body, content_type="text/plain"):
            if options.delay:
                time.sleep(options.delay)
            if options.no_answer:
                # Hold the connection open without a word until the
                # collector is stopped.
                threading.Event().wait()
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True

        def spool_body(self, path):
            """Copies the request body to path; False when its length is
            unknown or the client went away early."""
            length = self.headers.get("Content-Length")
            if length is None or not length.isdigit():
                return False
            remaining = int(length)
            with open(path, "wb") as out:
                while remaining:
                    chunk = self.rfile.read(min(CHUNK, remaining))
                    if not chunk:
                        return False
                    out.write(chunk)
                    remaining -= len(chunk)
            return True

        def do_GET(self):
            self.respond(404, b"not found\n")

        def do_POST(self):
            number = next(collector.sequence)
            spool = os.path.join(collector.incoming, "%d.body" % number)
            # The spool is gone before the answer leaves, so a client that
            # has its answer sees a settled store.
            try:
                status, body = self.handle_post(spool, number)
            finally:
                if os.path.exists(spool):
                    os.unlink(spool)
            self.respond(status, body)

        def handle_post(self, spool, number):
            if not self.spool_body(spool):
                return (411 if "Content-Length" not in self.headers else 400), b"incomplete body\n"
            url = urllib.parse.urlsplit(self.path)
            if url.path.startswith("/submit/telemetry/"):
                return self.handle_ping(url, spool)
            return self.handle_report(spool, number)

        def handle_ping(self, url, spool):
            match = PING_ROUTE.match(url.path)
            if not match or urllib.parse.parse_qs(url.query) != {"v": ["4"]}:
                return 400, b"bad telemetry route\n"
            ping_id = match.group(1)
            with open(spool, "rb") as f:
                body = f.read()
            try:
                document = json.loads(body)
            except ValueError:
                return 400, b"body is not JSON\n"
            if (not isinstance(document, dict) or document.get("id") != ping_id
                    or not SAFE_PING_ID.match(ping_id) or ping_id in (".", "..")):
                return 400, b"ping id does not match the route\n"
            with open(os.path.join(collector.pings, ping_id + ".json"), "wb") as f:
                f.write(body)
            collector.log("ping %s stored" % ping_id)
            return options.status or 200, b"OK\n"

        def handle_report(self, spool, number):
            boundary = multipart_boundary(self.headers.get("Content-Type"))
            if boundary is None:
                return 400, b"not multipart/form-data\n"
            try:
                crash_id = collector.store_report(self, spool, boundary, number)
            except MalformedBody as error:
                collector.log("malformed report: %s" % error)
                return 400, ("malformed body: %s\n" % error).encode()
            collector.log("report %s stored" % crash_id)
            return options.status or 200, collector.answer_text(crash_id)

    return Handler


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="report-collector")
    parser.add_argument("--store", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--status", type=int, default=0)
    parser.add_argument("--discard", action="store_true")
    parser.add_argument("--stop-sending", dest="stop_sending")
    parser.add_argument("--crash-id", dest="crash_id",
                        help="answer this CrashID instead of the generated one")
    parser.add_argument("--answer", choices=("normal", "empty", "garbage", "no-crashid"),
                        default="normal")
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--no-answer", dest="no_answer", action="store_true")
    return parser.parse_args(argv)


def main(argv):
    options = parse_arguments(argv)
    collector = Collector(options)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", options.port), make_handler(collector))
    server.daemon_threads = True
    collector.port = server.server_address[1]

    def stop(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print("PORT %d" % collector.port, flush=True)
    try:
        server.serve_forever()
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
