#!/usr/bin/env python3
"""The reverse-proxy configuration of docs/deploying.md ("Behind a reverse
proxy"), as written there, run by Debian's nginx on loopback in front of the
real binary with the generated models and FFmpeg from PATH.

Only these are replaced: the upstream address (127.0.0.1:9090) by the test
server's, "listen 443 ssl" by a free loopback port, and the certificate
paths by a self-signed certificate made for the run. The block is wrapped in
a minimal nginx.conf whose logs, pid file and temporary directories are in
the test's own directory; everything is removed afterwards.

The server runs on the real ONNX Runtime slowed down per model run (the
slow_onnxruntime stand-in) and cuts recordings into 2-second chunks, so a
recording of several chunks takes seconds to recognise. Through the proxy:
  - a streamed transcription's deltas arrive while later chunks are still
    being recognised (the server's log has not reached the last chunk when
    the first delta arrives) and spread over the run, not in one burst;
  - a job's events arrive likewise while the job runs;
  - without "proxy_http_version 1.1" (nginx then asks with HTTP/1.0) the
    deltas still arrive live;
  - a 200 MB upload is accepted (a job), not refused by the proxy.

Usage: nginx_proxy_test.py ORVELLA_BINARY MODEL_DIR SLOW_RUNTIME"""

import http.client
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[2]
BINARY, MODELS, SLOW_RUNTIME = sys.argv[1:4] if len(sys.argv) >= 4 else ("", "", "")
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
CHUNKS = 6
LAST_CHUNK_LINE = f"Chunk {CHUNKS} of {CHUNKS} done"
UPLOAD_BYTES = 200 * 1000 * 1000

# The marker before the block in docs/deploying.md names this test and NGINX_BLOCK.
NGINX_BLOCK = re.compile(r"<!-- docs: tested by tests/scripts/nginx_proxy_test.py NGINX_BLOCK -->\n```nginx\n(.*?)```",
                         re.S)


def documented_configuration() -> str:
    match = NGINX_BLOCK.search((ROOT / "docs" / "deploying.md").read_text())
    if not match:
        raise AssertionError("docs/deploying.md has no nginx block marked for this test")
    return match.group(1)


def replace_once(text: str, old: str, new: str) -> str:
    if text.count(old) != 1:
        raise AssertionError(f"the documented configuration should hold {old!r} once")
    return text.replace(old, new)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port: int, process: subprocess.Popen, log: pathlib.Path, seconds: float = 30):
    deadline = time.monotonic() + seconds
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"nothing listens on port {port}:\n{log.read_text(errors='replace')}")
            time.sleep(0.05)


def multipart(fields: dict, file_name: str, content: bytes):
    boundary = uuid.uuid4().hex
    head = b"".join(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode()
                    for name, value in fields.items())
    head += (f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="{file_name}"\r\n'
             "Content-Type: application/octet-stream\r\n\r\n").encode()
    return head, content, f"\r\n--{boundary}--\r\n".encode(), f"multipart/form-data; boundary={boundary}"


def wav_header(data_bytes: int) -> bytes:
    """A 16 kHz mono 16-bit PCM RIFF header for data_bytes of samples."""
    return (b"RIFF" + struct.pack("<I", 36 + data_bytes) + b"WAVE" + b"fmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16) + b"data" + struct.pack("<I", data_bytes))


class NginxProxy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="orvella-nginx-")
        cls.addClassCleanup(cls.dir.cleanup)
        root = pathlib.Path(cls.dir.name)
        cls.root = root
        cls.processes = []
        cls.addClassCleanup(cls.stop_processes)

        # Noise is words to the generated recognizer: one stretch per chunk.
        cls.recording = root / "talk.wav"
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"anoisesrc=d={2 * CHUNKS}:a=0.5:seed=7",
                        "-ar", "16000", "-ac", "1", str(cls.recording)], check=True)

        orvella_port = free_port()
        cls.server_log_path = root / "orvella.log"
        with open(cls.server_log_path, "wb") as log:
            server = subprocess.Popen(
                [BINARY, "--host", "127.0.0.1", "--port", str(orvella_port), "-d", MODELS,
                 "--data-dir", str(root / "data"), "--chunk-seconds", "2", "--chunk-at-silence=false"],
                env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TMPDIR": str(root), "NO_COLOR": "1",
                     "ORT_DYLIB_PATH": SLOW_RUNTIME, "SLOW_ORT_RUN_MS": "15"},
                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        cls.processes.append(server)
        wait_for_port(orvella_port, server, cls.server_log_path)

        certificate, key = root / "proxy.pem", root / "proxy.key"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                        "/CN=speech.example.com", "-keyout", str(key), "-out", str(certificate)],
                       check=True, capture_output=True)
        cls.port = free_port()
        block = documented_configuration()
        block = replace_once(block, "server 127.0.0.1:9090;", f"server 127.0.0.1:{orvella_port};")
        block = replace_once(block, "listen 443 ssl;", f"listen 127.0.0.1:{cls.port} ssl;")
        block = replace_once(block, "/etc/ssl/certs/speech.example.com.pem", str(certificate))
        block = replace_once(block, "/etc/ssl/private/speech.example.com.key", str(key))
        # The same server once more as a default proxy_pass speaks to its
        # upstream: HTTP/1.0, which knows no chunked answers.
        cls.http10_port = free_port()
        server_block = block[block.index("\nserver {") + 1:]
        server_block = replace_once(server_block, "        proxy_http_version 1.1;\n", "")
        server_block = replace_once(server_block, f"listen 127.0.0.1:{cls.port} ssl;",
                                    f"listen 127.0.0.1:{cls.http10_port} ssl;")
        (root / "orvella.conf").write_text(block + "\n" + server_block)
        for temp in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            (root / temp).mkdir()
        # As root, nginx's workers would become "nobody", who cannot enter this directory.
        user = "user root;\n" if os.geteuid() == 0 else ""
        (root / "nginx.conf").write_text(f"""{user}daemon off;
worker_processes 1;
pid {root}/nginx.pid;
error_log {root}/nginx-error.log;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {root}/body;
  proxy_temp_path {root}/proxy;
  fastcgi_temp_path {root}/fastcgi;
  uwsgi_temp_path {root}/uwsgi;
  scgi_temp_path {root}/scgi;
  include {root}/orvella.conf;
}}
""")
        cls.nginx_log = root / "nginx-output.log"
        with open(cls.nginx_log, "wb") as log:
            nginx = subprocess.Popen([NGINX, "-p", str(root), "-c", str(root / "nginx.conf"), "-e", "stderr"],
                                     stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        cls.processes.append(nginx)
        wait_for_port(cls.port, nginx, cls.nginx_log)
        wait_for_port(cls.http10_port, nginx, cls.nginx_log)

    @classmethod
    def stop_processes(cls):
        for process in reversed(cls.processes):
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()

    def connection(self, timeout=120, port=None) -> http.client.HTTPSConnection:
        context = ssl.create_default_context(cafile=str(self.root / "proxy.pem"))
        context.check_hostname = False
        connection = http.client.HTTPSConnection("127.0.0.1", port or self.port, context=context, timeout=timeout)
        self.addCleanup(connection.close)
        return connection

    def last_chunks_done(self) -> int:
        """How many times the server has finished the last chunk of a recording like the test's."""
        return self.server_log_path.read_text(errors="replace").count(LAST_CHUNK_LINE)

    def follow_lines(self, response, watch):
        """Each line of a streamed answer with the time it arrived; `watch`
        sees each line as it comes."""
        lines, pending = [], b""
        while True:
            piece = response.read1(1 << 16)
            if not piece:
                return lines
            pending += piece
            *complete, pending = pending.split(b"\n")
            for line in complete:
                text = line.decode()
                lines.append((text, time.monotonic()))
                watch(text)

    def send_form(self, connection, target, fields, file_name, content):
        head, body, tail, content_type = multipart(fields, file_name, content)
        connection.putrequest("POST", target)
        connection.putheader("Content-Type", content_type)
        connection.putheader("Content-Length", str(len(head) + len(body) + len(tail)))
        connection.endheaders()
        for piece in (head, body, tail):
            connection.send(piece)

    def test_streamed_transcription_deltas_arrive_live(self):
        self.check_live_transcription(self.port)

    def test_streams_are_live_even_when_nginx_asks_with_http_1_0(self):
        self.check_live_transcription(self.http10_port)

    def check_live_transcription(self, port):
        connection = self.connection(port=port)
        finished_before = self.last_chunks_done()
        sent = time.monotonic()
        self.send_form(connection, "/v1/audio/transcriptions", {"model": "whisper-1", "stream": "true"}, "talk.wav",
                       self.recording.read_bytes())
        response = connection.getresponse()
        if response.status != 200:
            self.fail(f"{response.status}: {response.read()}")
        self.assertEqual(response.getheader("Content-Type"), "text/event-stream; charset=utf-8")
        log_at_first_delta = []

        def watch(line):
            if not log_at_first_delta and "transcript.text.delta" in line:
                log_at_first_delta.append(self.last_chunks_done())

        lines = self.follow_lines(response, watch)
        events = [(json.loads(text[6:]), at) for text, at in lines if text.startswith("data: ")]
        deltas = [at for event, at in events if event["type"] == "transcript.text.delta"]
        done = [(event, at) for event, at in events if event["type"] == "transcript.text.done"]
        self.assertGreaterEqual(len(deltas), CHUNKS, lines)
        self.assertEqual(len(done), 1, lines)
        self.assertEqual(log_at_first_delta[0], finished_before, "the first delta came only after the last chunk")
        # Spread over the run: from the first delta to the last one takes a
        # good part of the whole answer's time, as the chunks are recognised.
        self.assertGreater(deltas[-1] - deltas[0], 0.3 * (done[0][1] - sent), lines)

    def test_job_events_arrive_while_the_job_runs(self):
        connection = self.connection()
        finished_before = self.last_chunks_done()
        self.send_form(connection, "/v1/jobs", {"task": "transcribe"}, "talk.wav", self.recording.read_bytes())
        submitted = connection.getresponse()
        body = submitted.read()
        self.assertEqual(submitted.status, 202, body)
        job = json.loads(body)["id"]
        connection.request("GET", f"/v1/jobs/{job}/events")
        response = connection.getresponse()
        self.assertEqual(response.status, 200)
        log_at_first_segment = []

        def watch(line):
            if not log_at_first_segment and line == "event: segment":
                log_at_first_segment.append(self.last_chunks_done())

        lines = [text for text, _ in self.follow_lines(response, watch)]
        self.assertIn("event: succeeded", lines)
        self.assertTrue(log_at_first_segment, lines)
        self.assertEqual(log_at_first_segment[0], finished_before, "the first segment came only after the last chunk")

    def test_a_200_mb_upload_passes(self):
        connection = self.connection(timeout=300)
        samples = UPLOAD_BYTES - 44 - 1024
        head, _, tail, content_type = multipart({"task": "transcribe"}, "long.wav", b"")
        connection.putrequest("POST", "/v1/jobs")
        connection.putheader("Content-Type", content_type)
        connection.putheader("Content-Length", str(len(head) + 44 + samples + len(tail)))
        connection.endheaders()
        connection.send(head + wav_header(samples))
        silence = bytes(1 << 20)
        left = samples
        while left:
            piece = min(left, len(silence))
            connection.send(silence[:piece])
            left -= piece
        connection.send(tail)
        response = connection.getresponse()
        body = response.read()
        self.assertEqual(response.status, 202, body)
        record = json.loads(body)
        self.assertIn(record["status"], ("queued", "running"), record)
        connection.request("DELETE", f"/v1/jobs/{record['id']}")
        deleted = connection.getresponse()
        deleted.read()
        self.assertEqual(deleted.status, 204)


if __name__ == "__main__":
    if not (BINARY and MODELS and SLOW_RUNTIME):
        sys.exit(__doc__)
    unittest.main(argv=sys.argv[:1], verbosity=2)
