#!/usr/bin/env python3
"""Every example in README.md and docs/*.md runs as written, against the real
binary with the generated models and the real FFmpeg on 127.0.0.1.

A fenced block is an example to run when its language is sh, python or js;
every other fenced block (text, json, promql, ...) shows an answer, a log line
or a file, and is not run (a promql block's metric names must be ones the
server exports). Indented code blocks and fences without a language are
refused, so that no example escapes this test. An HTML comment on the lines
just before a block's fence says how this test treats it:

  <!-- docs: not run: REASON -->          not run here (installs, containers,
                                          clusters, builds, benchmarks, test runs)
  <!-- docs: tested by PATH NAME -->      run by an existing test: PATH (from the
                                          repository root) must exist and contain NAME
  <!-- docs: starts the server -->        each line starts a server; it must
                                          answer GET /health, then it is stopped
  <!-- docs: server ARGS; env K=V ... --> run against a server of its own started
                                          with ARGS, with K=V in the environment
  <!-- docs: shape of COMMAND -->         (before a json block) COMMAND's answer has
                                          the example's keys, no more and no fewer,
                                          at every level (lists: their first item)

Unmarked blocks run against one shared server, and so do curl and orvella
commands quoted inline in the prose. What a reader would type is
run unchanged except for these placeholders:

  http://localhost:9090  the test server's address (127.0.0.1 and a free port)
  ./build/orvella        the binary under test
  /srv/models            the generated models (tests/data/models); ./models too
  8080                   a free port, in blocks marked "starts the server"

Blocks run in a scratch directory holding the recordings the examples name
(talk.mp3, meeting.mp3, alice.m4a, bob.wav: noise that the generated
recognizer answers with words and the stand-in speaker model takes for
speech), with HOST=127.0.0.1 and PORT=<a free port> set so that servers
they start listen on loopback only (and TMPDIR in the test's own directory,
NO_COLOR for plain logs). No server is told where FFmpeg is: each finds it
on PATH, as a reader's does, and one started by a block must not name
"ffmpeg" missing in GET /ready. curl is run with --fail-with-body
unless the example already fails on HTTP errors (-f), so an error answer fails
the block. sh blocks run under bash -euo pipefail; js blocks are ES modules
run by node with the openai package pinned in tests/node (installed by the
set-up, never here).

Usage: docs_examples_test.py ORVELLA_BINARY MODEL_DIR FFMPEG"""

import json
import os
import pathlib
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
from dataclasses import dataclass, field

ROOT = pathlib.Path(__file__).resolve().parents[2]
BINARY, MODELS, FFMPEG = sys.argv[1:4] if len(sys.argv) >= 4 else ("", "", "")
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
RUNNABLE = {"sh", "python", "js"}
BLOCK_SECONDS = 120


@dataclass
class Block:
    path: pathlib.Path
    line: int
    lang: str
    code: str
    marks: list = field(default_factory=list)

    def where(self) -> str:
        return f"{self.path.relative_to(ROOT)}:{self.line}"

    def mark(self, kind: str):
        """The text after "docs: KIND" in this block's comments, or None."""
        for text in self.marks:
            if text.startswith(kind):
                return text[len(kind):].strip()
        return None


def parse(path: pathlib.Path):
    """The fenced blocks of a markdown file, with the docs: comments before
    each, and the places where code sits outside a fence or a fence has no
    language."""
    blocks, faults = [], []
    lines = path.read_text().split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        fence = re.match(r"^(\s*)```(\S*)\s*$", line)
        if fence:
            indent, lang = fence.groups()
            start = i
            i += 1
            body = []
            while i < len(lines) and lines[i].strip() != "```":
                body.append(lines[i][len(indent):] if lines[i].startswith(indent) else lines[i])
                i += 1
            marks = []
            j = start - 1
            while j >= 0 and lines[j].strip().startswith("<!--"):
                comment = re.match(r"<!--\s*docs:\s*(.*?)\s*-->$", lines[j].strip())
                if comment:
                    marks.insert(0, comment.group(1))
                j -= 1
            where = f"{path.relative_to(ROOT)}:{start + 1}"
            if not lang:
                faults.append(f"{where}: a fence without a language")
            blocks.append(Block(path, start + 1, lang, "\n".join(body) + "\n", marks))
        elif re.match(r"^ {4,}\S", line) and (i == 0 or not lines[i - 1].strip()):
            faults.append(f"{path.relative_to(ROOT)}:{i + 1}: an indented code block; fence it with a language")
        i += 1
    return blocks, faults


def anchors(path: pathlib.Path) -> set:
    """The link targets of a markdown file's headings, as GitHub makes them:
    lower case, punctuation dropped, spaces turned into hyphens."""
    text = re.sub(r"(?ms)^```.*?^```", "", path.read_text())
    return {re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
            for heading in re.findall(r"(?m)^#{1,6} (.+)$", text)}


def shape(value):
    """The keys of a JSON value at every level; a list stands for its items
    by its first one."""
    if isinstance(value, dict):
        return {key: shape(item) for key, item in value.items()}
    if isinstance(value, list):
        return [shape(value[0])] if value else []
    return None


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_healthy(port: int, process: subprocess.Popen, log: pathlib.Path, seconds: float = 30):
    deadline = time.monotonic() + seconds
    while True:
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=1).read()
            return
        except OSError:
            if process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"no server answered on port {port}:\n{log.read_text()}")
            time.sleep(0.1)


def ready_missing(port: int) -> list:
    """What GET /ready says is missing (nothing when it answers 200)."""
    try:
        urllib.request.urlopen(f"http://127.0.0.1:{port}/ready", timeout=5).read()
        return []
    except urllib.error.HTTPError as refused:
        return json.loads(refused.read()).get("missing", [])


def stop(process: subprocess.Popen):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


CURL_WRAPPER = """#!/bin/sh
# curl as written, failing on an HTTP error answer unless the example
# already asks for that itself.
for a in "$@"; do
  case "$a" in
    --fail|--fail-with-body) exec {curl} "$@" ;;
    --*) ;;
    -*f*) exec {curl} "$@" ;;
  esac
done
exec {curl} --fail-with-body "$@"
"""


class DocsExamples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="orvella-docs-")
        cls.root = pathlib.Path(cls.dir.name)
        cls.servers = []
        # Class cleanups run even when the set-up fails half-way.
        cls.addClassCleanup(cls.stop_servers)
        cls.work = cls.root / "work"
        cls.work.mkdir()
        cls.make_recordings()
        (cls.work / "models").symlink_to(MODELS)
        node_modules = ROOT / "tests" / "node" / "node_modules"
        (cls.work / "node_modules").symlink_to(node_modules)
        tools = cls.root / "bin"
        tools.mkdir()
        wrapper = tools / "curl"
        wrapper.write_text(CURL_WRAPPER.format(curl=shlex.quote(shutil.which("curl") or "/usr/bin/curl")))
        wrapper.chmod(0o755)
        cls.path = f"{tools}:{os.environ.get('PATH', '/usr/bin:/bin')}"
        cls.shared = cls.start_server([])

    @classmethod
    def stop_servers(cls):
        for process, _, log in cls.servers:
            stop(process)
            log.close()
        cls.dir.cleanup()

    @classmethod
    def make_recordings(cls):
        def ffmpeg(*args):
            subprocess.run([FFMPEG, "-v", "error", "-y", *args], cwd=cls.work, check=True)

        # Loud noise is words to the generated recognizer and speech to the
        # stand-in segmentation model: five seconds of it, then two stretches
        # of two loudnesses with a pause between them.
        ffmpeg("-f", "lavfi", "-i", "anoisesrc=d=5:a=0.5:seed=7", "-ar", "16000", "-ac", "1", "talk.mp3")
        ffmpeg("-f", "lavfi", "-i", "anoisesrc=d=3:a=0.5:seed=11", "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono",
               "-f", "lavfi", "-i", "anoisesrc=d=3:a=0.3:seed=13",
               "-filter_complex", "[1]atrim=duration=1[pause];[0][pause][2]concat=n=3:v=0:a=1",
               "-ar", "16000", "-ac", "1", "meeting.mp3")
        # Known speakers' clips, 3 seconds each.
        ffmpeg("-f", "lavfi", "-i", "anoisesrc=d=3:a=0.5:seed=11", "-ar", "16000", "-ac", "1", "-c:a", "aac",
               "alice.m4a")
        ffmpeg("-f", "lavfi", "-i", "anoisesrc=d=3:a=0.3:seed=13", "-ar", "16000", "-ac", "1", "bob.wav")

    def environment(self, port: int, extra=None) -> dict:
        env = {"PATH": self.path, "HOME": os.environ.get("HOME", str(self.root)), "TMPDIR": str(self.root),
               "NO_COLOR": "1", "HOST": "127.0.0.1", "PORT": str(port)}
        env.update(extra or {})
        return env

    @classmethod
    def start_server(cls, args, env_extra=None):
        port = free_port()
        log_path = cls.root / f"server-{port}.log"
        log = open(log_path, "wb")
        process = subprocess.Popen(
            [BINARY, "--host", "127.0.0.1", "--port", str(port), "-d", MODELS,
             "--data-dir", str(cls.root / f"data-{port}"), *args],
            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TMPDIR": str(cls.root), "NO_COLOR": "1",
                 **(env_extra or {})},
            stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        cls.servers.append((process, port, log))
        wait_healthy(port, process, log_path)
        return port

    @staticmethod
    def substitute(code: str, url: str) -> str:
        return (code.replace("http://localhost:9090", url)
                    .replace("./build/orvella", shlex.quote(BINARY))
                    .replace("/srv/models", shlex.quote(MODELS)))

    def run_block(self, block: Block, port: int, env_extra=None):
        code = self.substitute(block.code, f"http://127.0.0.1:{port}")
        env = self.environment(free_port(), env_extra)
        if block.lang == "sh":
            command = ["bash", "-euo", "pipefail", "-c", code]
        elif block.lang == "python":
            script = self.work / "example.py"
            script.write_text(code)
            command = [sys.executable, str(script)]
        else:
            self.assertTrue((ROOT / "tests" / "node" / "node_modules" / "openai").is_dir() and shutil.which("node"),
                            f"{block.where()}: node and the pinned openai package are needed (scripts/setup.sh all, "
                            "or npm ci --ignore-scripts in tests/node)")
            script = self.work / "example.mjs"
            script.write_text(code)
            # As written; on Node.js 18 (Debian 12's) the client's missing File
            # global is supplied first, as docs/api.md tells its readers.
            command = [shutil.which("node") or "node", "--import",
                       (ROOT / "tests" / "node" / "file_global.mjs").as_uri(), str(script)]
        done = subprocess.run(command, cwd=self.work, env=env, capture_output=True, text=True,
                              timeout=BLOCK_SECONDS)
        self.assertEqual(done.returncode, 0,
                         f"{block.where()} failed:\n{code}\n--- stdout\n{done.stdout}\n--- stderr\n{done.stderr}")

    def compare_shape(self, block: Block, command: str):
        """The example's keys against those of the answer the command gets
        from the shared server (error answers included: curl as it is)."""
        example = json.loads(block.code)
        env = self.environment(free_port())
        env["PATH"] = os.environ.get("PATH", "/usr/bin:/bin")
        done = subprocess.run(["bash", "-euo", "pipefail", "-c",
                               self.substitute(command, f"http://127.0.0.1:{self.shared}")],
                              cwd=self.work, env=env, capture_output=True, text=True, timeout=BLOCK_SECONDS)
        self.assertEqual(done.returncode, 0, f"{block.where()}: {command}\n{done.stderr}")
        self.assertEqual(shape(example), shape(json.loads(done.stdout)),
                         f"{block.where()}: the example's keys differ from the answer to {command}:\n{done.stdout}")

    def start_each_line(self, block: Block):
        """Each line of the block starts a server as written: it must come up
        and answer, on loopback and the port the line names (or PORT)."""
        for number, line in enumerate(l for l in block.code.splitlines() if l.strip() and not l.startswith("#")):
            port = free_port()
            command = self.substitute(line, "").replace("8080", str(port))
            log_path = self.root / f"started-{block.line}-{number}.log"
            with open(log_path, "wb") as log:
                process = subprocess.Popen(["bash", "-c", command], cwd=self.work, env=self.environment(port),
                                           stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
                try:
                    wait_healthy(port, process, log_path)
                    self.assertNotIn("ffmpeg", ready_missing(port),
                                     f"{block.where()}: the server started by `{line}` found no FFmpeg")
                finally:
                    stop(process)

    def test_documents_fence_every_example_with_a_language(self):
        faults = [fault for path in DOCUMENTS for fault in parse(path)[1]]
        self.assertEqual(faults, [])

    def test_relative_links_reach_a_file_and_heading(self):
        broken = []
        for document in [*DOCUMENTS, ROOT / "deploy" / "README.md"]:
            text = re.sub(r"(?ms)^```.*?^```", "", document.read_text())
            for target in re.findall(r"\]\(([^)\s]+)\)", text):
                if re.match(r"[a-z]+:", target):
                    continue
                file, _, anchor = target.partition("#")
                path = (document.parent / file).resolve() if file else document
                if not path.exists():
                    broken.append(f"{document.relative_to(ROOT)}: {target} (no such file)")
                elif anchor and path.suffix == ".md" and anchor not in anchors(path):
                    broken.append(f"{document.relative_to(ROOT)}: {target} (no such heading)")
        self.assertEqual(broken, [])

    def test_paths_named_in_the_docs_exist(self):
        """A file or folder of the tree named in backticks (without
        placeholders) exists, with or without its extension."""
        tree = r"(?:src|tests|bench|scripts|tools|deploy|fuzz|asr|diarization|common|docs)/"
        missing = []
        for document in DOCUMENTS:
            for name in re.findall(rf"`({tree}[^`\s]*)`", document.read_text()):
                if any(c in name for c in "<*{$"):
                    continue
                path = ROOT / name.rstrip("/")
                if not path.exists() and not list(path.parent.glob(path.name + ".*")):
                    missing.append(f"{document.relative_to(ROOT)}: {name}")
        self.assertEqual(missing, [])

    def test_commands_quoted_in_the_text_run(self):
        """curl and orvella commands quoted inline in the prose run as well."""
        for document in DOCUMENTS:
            prose = re.sub(r"(?ms)^\s*```.*?^\s*```", "", document.read_text())
            for command in re.findall(r"`((?:curl|orvella) [^`]+)`", prose):
                with self.subTest(f"{document.relative_to(ROOT)}: {command}"):
                    code = self.substitute(re.sub(r"^orvella ", "./build/orvella ", command),
                                           f"http://127.0.0.1:{self.shared}")
                    done = subprocess.run(["bash", "-euo", "pipefail", "-c", code], cwd=self.work,
                                          env=self.environment(free_port()), capture_output=True, text=True,
                                          timeout=BLOCK_SECONDS)
                    self.assertEqual(done.returncode, 0, f"{command}\n{done.stdout}\n{done.stderr}")

    def test_every_example_runs(self):
        blocks = [block for path in DOCUMENTS for block in parse(path)[0]]
        metrics = urllib.request.urlopen(f"http://127.0.0.1:{self.shared}/metrics").read().decode()
        for block in blocks:
            treatment = "; ".join(block.marks) or ("run" if block.lang in RUNNABLE | {"promql"} else "shown")
            print(f"{block.where()} {block.lang}: {treatment}", file=sys.stderr)
            with self.subTest(block.where()):
                if block.lang == "promql":
                    for name in re.findall(r"\b(orvella_\w+)", block.code):
                        self.assertRegex(metrics, rf"(?m)^(# TYPE )?{name}\b", f"{block.where()}: no metric {name}")
                    continue
                command = block.mark("shape of")
                if command is not None:
                    self.assertEqual(block.lang, "json", f"{block.where()}: a shape is compared for json only")
                    self.compare_shape(block, command)
                    continue
                if block.lang not in RUNNABLE:
                    continue
                if block.mark("not run:") is not None:
                    self.assertTrue(block.mark("not run:"), f"{block.where()}: say why it is not run")
                    continue
                tested_by = block.mark("tested by")
                if tested_by is not None:
                    path, _, name = tested_by.partition(" ")
                    test = ROOT / path
                    self.assertTrue(test.is_file(), f"{block.where()}: no test {path}")
                    self.assertIn(name.strip(), test.read_text(), f"{block.where()}: {path} has no {name}")
                    continue
                if block.mark("starts the server") is not None:
                    self.start_each_line(block)
                    continue
                server = block.mark("server")
                if server is not None:
                    args, _, env = server.partition(";")
                    env = dict(item.split("=", 1) for item in shlex.split(env.strip().removeprefix("env")))
                    port = self.start_server(shlex.split(args), None)
                    self.run_block(block, port, env)
                    continue
                self.run_block(block, self.shared)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
