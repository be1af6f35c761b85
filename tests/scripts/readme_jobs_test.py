#!/usr/bin/env python3
"""The "Long recordings" walk-throughs of docs/api.md, as written there, against the
real binary with the generated models and the real FFmpeg on 127.0.0.1: the
curl commands (submit, follow, fetch SRT) and the Python requests loop.

Usage: readme_jobs_test.py ORVELLA_BINARY MODEL_DIR FFMPEG"""

import os
import pathlib
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[2]
BINARY, MODELS, FFMPEG = sys.argv[1:4] if len(sys.argv) >= 4 else ("", "", "")


def snippet(name: str, url: str) -> str:
    """The fenced code between <!-- name --> and <!-- /name --> in the README
    or docs/, with the server address it names replaced by url."""
    for document in [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]:
        block = re.search(rf"<!-- {name} -->\n```\w*\n(.*?)```\n<!-- /{name} -->", document.read_text(), re.S)
        if block:
            return block.group(1).replace("http://localhost:9090", url)
    raise AssertionError(f"neither README.md nor docs/ has a {name} block")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ReadmeJobs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="orvella-readme-jobs-")
        work = pathlib.Path(cls.dir.name)
        # Five seconds of noise: the generated recognizer answers loud frames with words.
        subprocess.run([FFMPEG, "-v", "error", "-f", "lavfi", "-i", "anoisesrc=d=5:a=0.5:seed=7",
                        "-ar", "16000", "-ac", "1", str(work / "meeting.mp3")], check=True)
        port = free_port()
        cls.url = f"http://127.0.0.1:{port}"
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TMPDIR": str(work), "NO_COLOR": "1"}
        cls.log = open(work / "server.log", "wb")
        cls.server = subprocess.Popen(
            [BINARY, "--host", "127.0.0.1", "--port", str(port), "-d", MODELS, "--ffmpeg", FFMPEG,
             "--data-dir", str(work / "data"), "--chunk-seconds", "2"],
            env=env, stdout=cls.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while True:
            try:
                urllib.request.urlopen(cls.url + "/health", timeout=1).read()
                break
            except OSError:
                if time.monotonic() > deadline or cls.server.poll() is not None:
                    raise AssertionError("the server did not start: " + (work / "server.log").read_text())
                time.sleep(0.1)
        cls.work = work

    @classmethod
    def tearDownClass(cls):
        cls.server.kill()
        cls.server.wait()
        cls.log.close()
        cls.dir.cleanup()

    def env(self):
        return {**os.environ, "ORVELLA_URL": self.url}

    def test_curl_walk_through(self):
        done = subprocess.run(["bash", "-euo", "pipefail", "-c", snippet("jobs-curl", self.url)], cwd=self.work,
                              env=self.env(), capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        events = [line for line in done.stdout.splitlines() if line.startswith("event: ")]
        self.assertEqual(events[0], "event: state")
        self.assertIn("event: segment", events)
        self.assertEqual(events[-1], "event: succeeded")
        srt = (self.work / "meeting.srt").read_text()
        self.assertRegex(srt, r"^1\n00:00:\d\d,\d{3} --> 00:00:\d\d,\d{3}\n")

    def test_python_loop(self):
        script = self.work / "jobs.py"
        script.write_text(snippet("jobs-python", self.url))
        done = subprocess.run([sys.executable, str(script), str(self.work / "meeting.mp3")], cwd=self.work,
                              env=self.env(), capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stdout, r"^1\n00:00:\d\d,\d{3} --> ")
        self.assertIn("done 100%", done.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
