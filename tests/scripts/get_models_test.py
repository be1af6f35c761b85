#!/usr/bin/env python3
"""scripts/get-models.sh against a mirror on 127.0.0.1 with small generated
files: what lands in the model directory, what is requested, and what is
refused. Nothing here leaves the machine."""

import hashlib
import http.server
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "get-models.sh"

FILES = {
    "shared.bin": os.urandom(150_000),
    "int8.bin": os.urandom(90_000),
    "fp32.bin": os.urandom(70_000),
    "big.bin": os.urandom(400_000),
}


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


class Mirror(http.server.ThreadingHTTPServer):
    """Serves FILES under several routes:

    /files/NAME      plain, with byte ranges ("bytes=N-")
    /redirect/NAME   302 to /files/NAME
    /cut/NAME        the first request sends half of the body, then closes
    /norange/NAME    ignores Range headers (always the whole file, 200)
    anything else    404
    """

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), MirrorHandler)
        self.requests = []  # (path, Range header or None)
        self.cut_done = set()
        self.lock = threading.Lock()

    def handle_error(self, request, client_address):
        # curl drops a connection on purpose when an answer will not do (a
        # whole file where it asked for a range); anything else is a fault.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.server_address[1]}{path}"


class MirrorHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server
        range_header = self.headers.get("Range")
        with server.lock:
            server.requests.append((self.path, range_header))
        route, _, name = self.path.lstrip("/").partition("/")
        if route == "redirect":
            self.send_response(302)
            self.send_header("Location", f"/files/{name}")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = FILES.get(name)
        if body is None or route not in ("files", "cut", "norange"):
            self.send_error(404)
            return
        start = 0
        if range_header and route != "norange":
            start = int(range_header.removeprefix("bytes=").rstrip("-"))
            if start >= len(body):
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{len(body)}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{len(body) - 1}/{len(body)}")
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(len(body) - start))
        self.end_headers()
        if route == "cut" and name not in server.cut_done:
            server.cut_done.add(name)
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(body[start:])


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class GetModels(unittest.TestCase):
    def setUp(self):
        self.mirror = Mirror()
        threading.Thread(target=self.mirror.serve_forever, daemon=True).start()
        self.work = tempfile.TemporaryDirectory(prefix="get-models-")
        self.dir = pathlib.Path(self.work.name)
        self.models = self.dir / "models"
        self.manifest = self.dir / "models.tsv"

    def tearDown(self):
        self.mirror.shutdown()
        self.mirror.server_close()
        self.work.cleanup()

    def line(self, set_name, dest, name, route="files", size=None, digest=None):
        body = FILES[name]
        return "\t".join([set_name, dest, self.mirror.url(f"/{route}/{name}"),
                          str(len(body) if size is None else size), digest or sha256(body)])

    def write_manifest(self, *lines):
        self.manifest.write_text("# test mirror\n\n" + "\n".join(lines) + "\n")

    def run_script(self, *args):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env.update(ORVELLA_MODELS_MANIFEST=str(self.manifest), NO_PROXY="*")
        return subprocess.run([str(SCRIPT), *args, str(self.models)], env=env, cwd=self.dir,
                              capture_output=True, text=True, timeout=120)

    def listing(self):
        if not self.models.exists():
            return []
        return sorted(str(p.relative_to(self.models)) for p in self.models.rglob("*") if p.is_file())

    def assert_fetched(self, dest, name):
        self.assertEqual((self.models / dest).read_bytes(), FILES[name], dest)

    def test_fetches_the_chosen_set_into_place_then_skips_it(self):
        self.write_manifest(
            self.line("all", "sub/dir/shared.bin", "shared.bin"),
            self.line("int8", "int8.bin", "int8.bin"),
            self.line("fp32", "fp32.bin", "fp32.bin"),
        )
        self.assertEqual(self.run_script("--check").returncode, 1)

        first = self.run_script()
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual(self.listing(), ["int8.bin", "sub/dir/shared.bin"])
        self.assert_fetched("sub/dir/shared.bin", "shared.bin")
        self.assert_fetched("int8.bin", "int8.bin")
        for licence in ("Parakeet TDT 0.6B v3", "CC-BY-4.0", "segmentation-3.0", "MIT", "WeSpeaker"):
            self.assertIn(licence, first.stdout)
        self.assertEqual(self.run_script("--check").returncode, 0)

        requested = len(self.mirror.requests)
        again = self.run_script()
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("int8.bin: present", again.stdout)
        self.assertEqual(len(self.mirror.requests), requested)

        full = self.run_script("--fp32")
        self.assertEqual(full.returncode, 0, full.stderr)
        self.assertEqual(self.mirror.requests[requested:], [("/files/fp32.bin", None)])
        self.assertEqual(self.listing(), ["fp32.bin", "int8.bin", "sub/dir/shared.bin"])

    def test_interrupted_download_resumes_where_it_stopped(self):
        self.write_manifest(self.line("all", "big.bin", "big.bin", route="cut"))
        result = self.run_script()
        self.assertEqual(result.returncode, 0, result.stderr)
        half = len(FILES["big.bin"]) // 2
        self.assertEqual(self.mirror.requests, [("/cut/big.bin", None), ("/cut/big.bin", f"bytes={half}-")])
        self.assert_fetched("big.bin", "big.bin")
        self.assertEqual(self.listing(), ["big.bin"])

    def test_partial_file_of_an_earlier_run_is_resumed(self):
        self.write_manifest(self.line("all", "a/big.bin", "big.bin"))
        (self.models / "a").mkdir(parents=True)
        (self.models / "a" / "big.bin.part").write_bytes(FILES["big.bin"][:1000])
        result = self.run_script()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.mirror.requests, [("/files/big.bin", "bytes=1000-")])
        self.assert_fetched("a/big.bin", "big.bin")
        self.assertEqual(self.listing(), ["a/big.bin"])

    def test_server_without_ranges_gets_a_fresh_download(self):
        self.write_manifest(self.line("all", "big.bin", "big.bin", route="norange"))
        self.models.mkdir()
        (self.models / "big.bin.part").write_bytes(FILES["big.bin"][:1000])
        result = self.run_script()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("the server cannot resume a download; trying again", result.stderr)
        self.assertEqual(self.mirror.requests, [("/norange/big.bin", "bytes=1000-"), ("/norange/big.bin", None)])
        self.assert_fetched("big.bin", "big.bin")
        self.assertEqual(self.listing(), ["big.bin"])

    def test_redirect_is_followed(self):
        self.write_manifest(self.line("all", "shared.bin", "shared.bin", route="redirect"))
        result = self.run_script()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([p for p, _ in self.mirror.requests], ["/redirect/shared.bin", "/files/shared.bin"])
        self.assert_fetched("shared.bin", "shared.bin")

    def test_bad_download_names_the_file_and_leaves_nothing(self):
        cases = [
            ("checksum", dict(digest=sha256(b"something else")), "SHA-256 mismatch"),
            ("larger than listed", dict(size=len(FILES["shared.bin"]) - 1), "the server's file is larger than expected"),
            ("smaller than listed", dict(size=len(FILES["shared.bin"]) + 1), "wrong size: got 150000 bytes"),
            ("missing on the server", dict(route="nothing"), "the server answered HTTP 404"),
        ]
        for label, fields, reason in cases:
            with self.subTest(label):
                self.write_manifest(self.line("all", "m/shared.bin", "shared.bin", **fields))
                result = self.run_script()
                self.assertEqual(result.returncode, 1)
                self.assertIn(f"FAILED m/shared.bin: {reason}", result.stderr)
                self.assertEqual(self.listing(), [])

    def test_wrong_file_in_place_is_replaced_by_the_checked_one(self):
        self.write_manifest(self.line("all", "shared.bin", "shared.bin"))
        self.models.mkdir()
        (self.models / "shared.bin").write_bytes(FILES["shared.bin"][:-1] + b"!")
        result = self.run_script()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_fetched("shared.bin", "shared.bin")

    def test_unreachable_host_fails_promptly_naming_the_file_and_the_rest_is_fetched(self):
        dead = f"http://127.0.0.1:{closed_port()}/files/int8.bin"
        self.write_manifest(
            "\t".join(["all", "dead.bin", dead, "90000", sha256(FILES["int8.bin"])]),
            self.line("all", "shared.bin", "shared.bin"),
        )
        started = time.monotonic()
        result = self.run_script()
        self.assertLess(time.monotonic() - started, 30)
        self.assertEqual(result.returncode, 1)
        self.assertIn("FAILED dead.bin: cannot connect to the host (after 3 attempts)", result.stderr)
        self.assertIn("1 of 2 files could not be fetched: dead.bin", result.stderr)
        self.assertEqual(self.listing(), ["shared.bin"])

    def test_unusable_manifest_fetches_nothing(self):
        good = self.line("all", "shared.bin", "shared.bin")
        sha = sha256(FILES["shared.bin"])
        url = self.mirror.url("/files/shared.bin")
        cases = [
            ("absolute destination", f"all\t/tmp/shared.bin\t{url}\t150000\t{sha}", "destination"),
            ("parent directory", f"all\t../shared.bin\t{url}\t150000\t{sha}", "destination"),
            ("parent inside", f"all\ta/../../shared.bin\t{url}\t150000\t{sha}", "destination"),
            ("hidden name", f"all\t.shared.bin\t{url}\t150000\t{sha}", "destination"),
            ("shell text", f"all\t$(touch pwned)\t{url}\t150000\t{sha}", "destination"),
            ("file URL", f"all\tshared.bin\tfile:///etc/passwd\t150000\t{sha}", "URL"),
            ("unknown set", f"fp16\tshared.bin\t{url}\t150000\t{sha}", "set"),
            ("size", f"all\tshared.bin\t{url}\t150k\t{sha}", "size"),
            ("checksum", f"all\tshared.bin\t{url}\t150000\t{sha[:-1]}", "SHA-256"),
            ("empty column", f"all\t\t{url}\t150000\t{sha}", "destination"),
            ("four columns", f"all\tshared.bin\t{url}\t150000", "columns"),
        ]
        for label, bad, reason in cases:
            with self.subTest(label):
                self.write_manifest(good, bad)
                result = self.run_script()
                self.assertEqual(result.returncode, 2)
                self.assertIn("line 4:", result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertEqual(self.mirror.requests, [])
                self.assertFalse(self.models.exists())
        self.assertEqual(sorted(p.name for p in self.dir.iterdir()), ["models.tsv"])

    def test_manifest_text_reaches_curl_as_plain_characters(self):
        # Shell and curl-pattern syntax in a URL is neither run nor expanded.
        query = "?x=$(touch${IFS}pwned)&y=`touch${IFS}pwned2`&z=[1-3]{a,b}"
        body = FILES["shared.bin"]
        self.write_manifest("\t".join(
            ["all", "shared.bin", self.mirror.url("/files/shared.bin" + query), str(len(body)), sha256(body)]))
        result = self.run_script()
        self.assertEqual(result.returncode, 1)  # the server answers 404 for that path
        self.assertEqual(self.mirror.requests, [("/files/shared.bin" + query, None)])
        self.assertEqual(sorted(p.name for p in self.dir.iterdir()), ["models", "models.tsv"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
