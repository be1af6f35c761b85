#!/usr/bin/env python3
"""Compares two orvella binaries' answers byte for byte, for every endpoint.

    tools/compare_answers.py OLD_BINARY NEW_BINARY [--models DIR] [--ffmpeg PATH] [--keep] [--verbose]

Each binary is started in turn on loopback (free ports) with the generated
test models (tests/data/models) and the real FFmpeg, once plainly and once
with an API key, an allowed cross-origin origin and a small upload limit. Both
get the same requests, one after the other: /health, /, /ready, the page and
its assets, unknown paths and wrong methods, /transcribe, /diarize (with and
without speaker hints), /inference (word_speakers, force_sequential),
/v1/models, /v1/audio/transcriptions in every response_format and streamed,
/v1/jobs (submit, status, every result format, events, list, delete), errors
(no file, a bad field, not audio, too large, a missing or wrong key, CORS
preflights) and /metrics. The recordings are made here: a one-second clip and
a twelve-second recording the generated recognizer reads as "Hello world."
sentences, two espeak-ng voices taking turns with pauses, silence, and a file
that is not audio.

For every exchange the status, the headers and the body are compared. What
differs from run to run even on one binary is masked first, and each mask is
named in the output: the Date and X-Request-Id headers, job ids (in bodies,
paths and Location), timing figures in JSON answers, job times
(created_at/started_at/finished_at), Content-Length where a masked field
changed the body's length, and the figures of /metrics that measure time,
memory or processor use. The servers' log lines are compared too, with times,
request ids, job ids, durations, ports, process ids and the scratch directory
masked; they are compared as a multiset, since the engines' parallel runs
interleave their lines in no fixed order.

Prints one row per exchange and a summary; the exit status is 0 when every
exchange and the logs are identical, 1 when anything differs, 2 on a usage or
set-up error. Needs ffmpeg, espeak-ng and sox. Nothing is left behind unless
--keep names the scratch directory to keep.
"""
import argparse
import base64
import collections
import http.client
import json
import os
import pathlib
import random
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
API_KEY = "compare-key-0123456789abcdef"
WRONG_KEY = "compare-key-wrong"
ALLOWED_ORIGIN = "http://127.0.0.1:9"
OTHER_ORIGIN = "http://127.0.0.1:10"
BOUNDARY = "----orvella-compare-boundary-7d1e9a"
UPLOAD_LIMIT = 200000
RATE = 16000

# --- recordings --------------------------------------------------------------


def wav_bytes(samples):
    data = struct.pack(f"<{len(samples)}h", *samples)
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, RATE, RATE * 2, 2, 16) + b"data" + struct.pack("<I", len(data)) + data)


def bursts(seconds, frames, seed):
    """Silence with noise over encoder frames (first frame, count) of the
    generated recognizer, which reads each loud frame as a word."""
    rng = random.Random(seed)
    samples = [0] * int(seconds * RATE)
    for first, count in frames:
        start = 1280 * first - 640
        for i in range(start, start + 1280 * count):
            samples[i] = int(0.5 * (rng.random() * 2 - 1) * 32767)
    return wav_bytes(samples)


def speak(work, voice, text, pause_after):
    out = work / f"say-{abs(hash((voice, text)))}.wav"
    said = subprocess.run(["espeak-ng", *voice.split(), "--stdout", text], check=True, capture_output=True).stdout
    subprocess.run(["sox", "-t", "wav", "-", "-r", str(RATE), "-c", "1", "-b", "16", "-e", "signed-integer",
                    str(out), "pad", "0", str(pause_after)], input=said, check=True, capture_output=True)
    return out


def recordings(work):
    low, high = "-v en -p 20", "-v en+f3 -p 80"
    turns = [(low, "Good morning everyone, welcome to the weekly meeting."),
             (high, "Thanks, it is good to be here with all of you."),
             (low, "Let us begin with the first item on the agenda."),
             (high, "I have prepared a short report about the budget.")]
    lead = work / "lead.wav"
    lead.write_bytes(wav_bytes([0] * (RATE // 2)))
    parts = [str(lead)] + [str(speak(work, voice, text, 1.0)) for voice, text in turns]
    subprocess.run(["sox", *parts, str(work / "talk.wav")], check=True, capture_output=True)
    reference = speak(work, low, "This is my voice, recorded for the reference clip.", 0.3)
    return {
        "clip": bursts(1.0, [(4, 6)], 1),
        "long": bursts(12.0, [(4, 6), (20, 1), (61, 1), (110, 3), (125, 1), (140, 3)], 2),
        "talk": (work / "talk.wav").read_bytes(),
        "reference": reference.read_bytes(),
        "silence": wav_bytes([0] * (2 * RATE)),
        "notes": b"These are meeting notes, not a recording.\n",
    }

# --- requests ----------------------------------------------------------------


def form(*parts):
    """multipart/form-data of (name, value) fields and (name, filename, bytes) files."""
    body = b""
    for part in parts:
        if len(part) == 2:
            body += (f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="{part[0]}"\r\n\r\n').encode()
            body += part[1].encode() + b"\r\n"
        else:
            body += (f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="{part[0]}"; filename="{part[1]}"\r\n'
                     f"Content-Type: application/octet-stream\r\n\r\n").encode()
            body += part[2] + b"\r\n"
    body += f"--{BOUNDARY}--\r\n".encode()
    return {"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"}, body


class Exchange:
    def __init__(self, name, method, path, headers=None, body=b"", server="main", after=None):
        self.name, self.method, self.path = name, method, path
        self.headers, self.body, self.server, self.after = headers or {}, body, server, after


def exchanges(audio, asset_names):
    clip, long_, talk, silence, notes = audio["clip"], audio["long"], audio["talk"], audio["silence"], audio["notes"]
    ref_url = "data:audio/wav;base64," + base64.b64encode(audio["reference"]).decode()
    out = []

    def post(name, path, *parts, server="main", headers=None, after=None):
        h, b = form(*parts)
        h.update(headers or {})
        out.append(Exchange(name, "POST", path, h, b, server, after))

    def call(name, path, server="main", headers=None, method="GET"):
        out.append(Exchange(name, method, path, headers, b"", server))

    for path in ("/health", "/", "/ready", "/ui", "/ui/", "/ui?from=bookmark"):
        call(f"GET {path}", path)
    for asset in asset_names:
        call(f"GET /ui/{asset}", f"/ui/{asset}")
    # Method, path and what it is.
    for method, path, what in (("HEAD", "/ui/app.js", ""), ("GET", "/no-such-path", " (unknown path)"),
                               ("GET", "/ui/missing.js", ""), ("GET", "/ui/../health", ""),
                               ("POST", "/health", " (wrong method)"), ("DELETE", "/transcribe", " (wrong method)"),
                               ("GET", "/transcribe", " (wrong method)"), ("PUT", "/v1/models", " (wrong method)")):
        call(f"{method} {path}{what}", path, method=method)

    # POST /transcribe
    post("transcribe clip", "/transcribe", ("file", "clip.wav", clip))
    post("transcribe clip word_timestamps", "/transcribe", ("file", "clip.wav", clip), ("word_timestamps", "true"))
    post("transcribe long persist_model", "/transcribe", ("file", "long.wav", long_), ("persist_model", "true"))
    post("transcribe talk word_timestamps", "/transcribe", ("file", "talk.wav", talk), ("word_timestamps", "true"))
    post("transcribe silence", "/transcribe", ("file", "silence.wav", silence))
    post("transcribe not audio", "/transcribe", ("file", "notes.txt", notes))
    post("transcribe no file", "/transcribe", ("word_timestamps", "true"))
    post("transcribe bad word_timestamps", "/transcribe", ("file", "clip.wav", clip), ("word_timestamps", "maybe"))
    out.append(Exchange("transcribe not multipart", "POST", "/transcribe", {"Content-Type": "audio/wav"}, clip))
    out.append(Exchange("transcribe empty body", "POST", "/transcribe",
                        {"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"}, b""))

    # POST /diarize
    post("diarize talk", "/diarize", ("file", "talk.wav", talk))
    post("diarize talk num_speakers=2", "/diarize", ("file", "talk.wav", talk), ("num_speakers", "2"))
    post("diarize talk min/max speakers", "/diarize", ("file", "talk.wav", talk), ("min_speakers", "1"),
         ("max_speakers", "3"))
    post("diarize talk known speaker (file)", "/diarize", ("file", "talk.wav", talk), ("known_speaker_names[]", "Ann"),
         ("known_speaker_references[]", "ann.wav", audio["reference"]))
    post("diarize talk known speaker (data URL)", "/diarize", ("file", "talk.wav", talk),
         ("known_speaker_names[]", "Ann"), ("known_speaker_references[]", ref_url))
    post("diarize bad num_speakers", "/diarize", ("file", "talk.wav", talk), ("num_speakers", "0"))
    post("diarize names without references", "/diarize", ("file", "talk.wav", talk), ("known_speaker_names[]", "Ann"))
    post("diarize silence", "/diarize", ("file", "silence.wav", silence))
    post("diarize not audio", "/diarize", ("file", "notes.txt", notes))

    # POST /inference
    post("inference talk", "/inference", ("file", "talk.wav", talk))
    post("inference talk word_speakers", "/inference", ("file", "talk.wav", talk), ("word_speakers", "true"))
    post("inference talk force_sequential", "/inference", ("file", "talk.wav", talk), ("force_sequential", "true"))
    post("inference talk word_timestamps", "/inference", ("file", "talk.wav", talk), ("word_timestamps", "true"))
    post("inference talk num_speakers=2", "/inference", ("file", "talk.wav", talk), ("num_speakers", "2"))
    post("inference bad force_sequential", "/inference", ("file", "talk.wav", talk), ("force_sequential", "2"))
    post("inference no file", "/inference", ("word_speakers", "true"))

    # OpenAI-compatible API
    call("GET /v1/models", "/v1/models")
    call("GET /v1/models/{id}", "/v1/models/nvidia%2Fparakeet-tdt-0.6b-v3-onnx")
    call("GET /v1/models/unknown", "/v1/models/whisper-1")
    api = "/v1/audio/transcriptions"
    for fmt in ("json", "text", "srt", "vtt", "verbose_json", "diarized_json"):
        post(f"openai {fmt}", api, ("file", "long.wav", long_), ("model", "whisper-1"), ("response_format", fmt))
    post("openai verbose_json words", api, ("file", "long.wav", long_), ("model", "whisper-1"),
         ("response_format", "verbose_json"), ("timestamp_granularities[]", "word"),
         ("timestamp_granularities[]", "segment"))
    post("openai diarized_json talk", api, ("file", "talk.wav", talk), ("model", "whisper-1"),
         ("response_format", "diarized_json"))
    post("openai diarized_json known speaker", api, ("file", "talk.wav", talk), ("model", "whisper-1"),
         ("response_format", "diarized_json"), ("known_speaker_names[]", "Ann"),
         ("known_speaker_references[]", ref_url))
    for fmt in ("json", "text", "diarized_json"):
        post(f"openai {fmt} stream", api, ("file", "long.wav", long_), ("model", "whisper-1"),
             ("response_format", fmt), ("stream", "true"))
    post("openai srt stream (refused)", api, ("file", "long.wav", long_), ("model", "whisper-1"),
         ("response_format", "srt"), ("stream", "true"))
    post("openai bad response_format", api, ("file", "clip.wav", clip), ("model", "whisper-1"),
         ("response_format", "xml"))
    post("openai no file", api, ("model", "whisper-1"))
    post("openai not audio", api, ("file", "notes.txt", notes), ("model", "whisper-1"))
    post("openai silence", api, ("file", "silence.wav", silence), ("model", "whisper-1"))
    post("openai translations", "/v1/audio/translations", ("file", "clip.wav", clip), ("model", "whisper-1"))

    # Jobs: each submission is waited for (in the log) before the next step.
    jobs = [("transcribe", "long.wav", long_, ("json", "text", "srt", "vtt", "verbose_json")),
            ("diarize", "talk.wav", talk, ("json",)),
            ("inference", "talk.wav", talk, ("json", "text", "srt", "vtt", "verbose_json", "diarized_json"))]
    for number, (task, name, data, formats) in enumerate(jobs, 1):
        job = f"{{job{number}}}"
        post(f"job {task} submit", "/v1/jobs", ("file", name, data), ("task", task), ("word_timestamps", "true"),
             after=f"finished:{number}")
        call(f"job {task} status", f"/v1/jobs/{job}")
        for fmt in formats:
            call(f"job {task} result {fmt}", f"/v1/jobs/{job}/result?format={fmt}")
        call(f"job {task} events", f"/v1/jobs/{job}/events")
    for name, method, path in (("job result bad format", "GET", "/v1/jobs/{job2}/result?format=srt"),
                               ("jobs list", "GET", "/v1/jobs"), ("jobs list limit=1", "GET", "/v1/jobs?limit=1"),
                               ("jobs list bad limit", "GET", "/v1/jobs?limit=0"),
                               ("job PUT (wrong method)", "PUT", "/v1/jobs/{job1}"),
                               ("job delete", "DELETE", "/v1/jobs/{job1}"),
                               ("job status after delete", "GET", "/v1/jobs/{job1}"),
                               ("job unknown id", "GET", "/v1/jobs/AAAAAAAAAAAAAAAAAAAAAA")):
        call(name, path, method=method)
    post("job bad task", "/v1/jobs", ("file", "clip.wav", clip), ("task", "translate"))
    post("job no file", "/v1/jobs", ("task", "transcribe"))
    post("job not audio", "/v1/jobs", ("file", "notes.txt", notes), ("task", "transcribe"), after="finished:4")
    call("job not audio status", "/v1/jobs/{job4}")

    # A server with a key, an allowed origin and a small upload limit.
    key = {"Authorization": f"Bearer {API_KEY}"}
    call("keyed GET /health without key", "/health", server="keyed")
    call("keyed GET /v1/models without key", "/v1/models", server="keyed")
    call("keyed GET /v1/models wrong key", "/v1/models", server="keyed",
        headers={"Authorization": f"Bearer {WRONG_KEY}"})
    call("keyed GET /v1/models Basic scheme", "/v1/models", server="keyed", headers={"Authorization": f"Basic {API_KEY}"})
    call("keyed GET /v1/models with key", "/v1/models", server="keyed", headers=key)
    call("keyed GET /metrics without key", "/metrics", server="keyed")
    call("keyed GET /v1/jobs without key", "/v1/jobs", server="keyed")
    call("keyed GET unknown path without key", "/no-such-path", server="keyed")
    post("keyed transcribe without key", "/transcribe", ("file", "clip.wav", clip), server="keyed")
    post("keyed transcribe wrong key", "/transcribe", ("file", "clip.wav", clip), server="keyed",
         headers={"Authorization": f"Bearer {WRONG_KEY}"})
    post("keyed transcribe with key", "/transcribe", ("file", "clip.wav", clip), server="keyed", headers=key)
    post("keyed transcribe too large", "/transcribe", ("file", "long.wav", long_), server="keyed", headers=key)
    post("keyed openai too large", api, ("file", "long.wav", long_), ("model", "whisper-1"), server="keyed",
         headers=key)
    preflight = {"Access-Control-Request-Method": "POST", "Access-Control-Request-Headers": "authorization"}
    call("keyed CORS preflight allowed origin", api, server="keyed", method="OPTIONS",
        headers={"Origin": ALLOWED_ORIGIN, **preflight})
    call("keyed CORS preflight other origin", api, server="keyed", method="OPTIONS",
        headers={"Origin": OTHER_ORIGIN, **preflight})
    call("keyed CORS GET allowed origin", "/v1/models", server="keyed", headers={"Origin": ALLOWED_ORIGIN, **key})
    call("keyed CORS GET other origin", "/v1/models", server="keyed", headers={"Origin": OTHER_ORIGIN, **key})
    call("keyed GET /metrics with key", "/metrics", server="keyed", headers=key)

    call("GET /metrics", "/metrics")
    return out

# --- running a binary ----------------------------------------------------------


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def supported_options(binary):
    """The long options the binary's --help names: an older binary lacks some
    (its answers to what they enable are then expected to differ)."""
    shown = subprocess.run([str(binary), "--help"], capture_output=True, text=True, timeout=30)
    return set(re.findall(r"--[a-z][a-z0-9-]*", shown.stdout + shown.stderr))


class Server:
    def __init__(self, binary, work, name, options, models, ffmpeg):
        """`options`: (option, value) pairs, each passed when the binary knows it."""
        self.dir = work / name
        (self.dir / "tmp").mkdir(parents=True)
        self.port = free_port()
        self.log_path = self.dir / "server.log"
        self.log_file = open(self.log_path, "wb")
        known = supported_options(binary)
        self.skipped = [option for option, _ in options if option not in known]
        args = [item for option, value in options if option in known for item in (option, value)]
        self.process = subprocess.Popen(
            [str(binary), "--host", "127.0.0.1", "--port", str(self.port), "-d", str(models), "--ffmpeg", ffmpeg,
             *args],
            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TMPDIR": str(self.dir / "tmp"), "NO_COLOR": "1"},
            stdout=self.log_file, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while True:
            if self.process.poll() is not None:
                raise RuntimeError(f"{binary} exited ({self.process.returncode}):\n{self.log()}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"{binary} did not listen within 60 s:\n{self.log()}")
                time.sleep(0.05)

    def log(self):
        return self.log_path.read_text(errors="replace")

    def wait_for_log(self, pattern, timeout=300):
        deadline = time.monotonic() + timeout
        while not re.search(pattern, self.log(), re.M):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError(f"no log line {pattern!r}:\n{self.log()[-4000:]}")
            time.sleep(0.05)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log_file.close()


def send(port, method, path, headers, body):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    try:
        connection.putrequest(method, path, skip_accept_encoding=True)
        for name, value in headers.items():
            connection.putheader(name, value)
        connection.putheader("Connection", "close")
        if body or method in ("POST", "PUT"):
            connection.putheader("Content-Length", str(len(body)))
        connection.endheaders(body or None)
        reply = connection.getresponse()
        data = b"" if method == "HEAD" else reply.read()
        return reply.status, list(reply.getheaders()), data
    except (OSError, http.client.HTTPException) as error:
        return 0, [], f"transport error: {type(error).__name__}: {error}".encode()
    finally:
        connection.close()


def run_binary(binary, work, audio_exchanges, models, ffmpeg, label):
    servers = {}
    results = []
    try:
        for name, options in (("main", []),
                              ("keyed", [("--api-key", API_KEY), ("--cors-origin", ALLOWED_ORIGIN),
                                         ("--max-upload-bytes", str(UPLOAD_LIMIT))])):
            servers[name] = Server(binary, work, f"{label}-{name}",
                                   [("--data-dir", str(work / f"{label}-{name}" / "data"))] + options, models, ffmpeg)
            if servers[name].skipped:
                print(f"{label}: {binary} knows no {', '.join(servers[name].skipped)}: not passed to its {name} server")
        job_ids = {}
        for exchange in audio_exchanges:
            path = exchange.path
            for key, value in job_ids.items():
                path = path.replace("{" + key + "}", value)
            server = servers[exchange.server]
            status, headers, body = send(server.port, exchange.method, path, exchange.headers, exchange.body)
            if exchange.after and exchange.after.startswith("finished:"):
                number = exchange.after.split(":")[1]
                try:
                    job_ids[f"job{number}"] = json.loads(body)["id"]
                except (ValueError, KeyError):
                    job_ids[f"job{number}"] = "(not accepted)"
                else:
                    server.wait_for_log(rf"Job {re.escape(job_ids[f'job{number}'])} (succeeded|failed|canceled)")
            results.append((status, headers, body))
    finally:
        for server in servers.values():
            server.stop()
    logs = {name: server.log() for name, server in servers.items()}
    return results, logs, job_ids

# --- masking -----------------------------------------------------------------

TIMING_KEYS = ("load_time", "transcription_time", "total_time", "total_analysis_time", "analysis_duration_seconds",
               "processing_time", "duration_seconds")
TIME_KEYS = ("created_at", "started_at", "finished_at", "updated_at", "expires_at")
# Series of /metrics whose values measure time, memory or processor use
# (the audio seconds and the requests' counts are exact, and compared).
METRIC_MEASURES = re.compile(
    r"^(process_\w+|\w+_duration_seconds_(bucket|sum)|orvella_processing_seconds_total)(\{[^}]*\})? ")


class Masker:
    """Replaces what differs between runs of one binary; counts each mask used."""

    def __init__(self, job_ids, work):
        self.job_ids = job_ids
        self.work = str(work)
        self.used = collections.Counter()

    def sub(self, name, pattern, replacement, text, flags=0):
        text, count = re.subn(pattern, replacement, text, flags=flags)
        if count:
            self.used[name] += count
        return text

    def ids(self, text):
        for key, value in self.job_ids.items():
            if value and not value.startswith("(") and value in text:
                self.used["job ids"] += text.count(value)
                text = text.replace(value, "{" + key + "}")
        return text

    def body(self, data, path):
        try:
            text = data.decode()
        except UnicodeDecodeError:
            return data, False
        before = text
        text = self.ids(text)
        keys = "|".join(TIMING_KEYS)
        text = self.sub("timing figures in JSON", rf'"({keys})":\s*-?[0-9.eE+-]+', r'"\1":T', text)
        times = "|".join(TIME_KEYS)
        text = self.sub("job times", rf'"({times})":\s*"[^"]*"', r'"\1":"T"', text)
        text = self.sub("job times", rf'"({times})":\s*[0-9.]+', r'"\1":T', text)
        if path.startswith("/metrics"):
            lines = []
            for line in text.split("\n"):
                if METRIC_MEASURES.match(line):
                    line = line.rsplit(" ", 1)[0] + " M"
                    self.used["/metrics time, memory and processor figures"] += 1
                lines.append(line)
            text = "\n".join(lines)
        return text.encode(), text != before

    def headers(self, headers, body_masked):
        out = []
        for name, value in headers:
            lower = name.lower()
            if lower == "date":
                value = "D"
                self.used["Date header"] += 1
            elif lower == "x-request-id":
                value = "R"
                self.used["X-Request-Id header"] += 1
            elif lower == "content-length" and body_masked:
                value = "L"
                self.used["Content-Length of a masked body"] += 1
            else:
                value = self.ids(value)
            out.append((name, value))
        return out

    def log_line(self, line):
        line = self.ids(line)
        line = line.replace(self.work, "{work}")
        line = self.sub("log: times", r"^\S*\d{4}-\d\d-\d\d[T ]\d\d:\d\d:\d\d(\.\d+)?\S*", "{time}", line)
        line = self.sub("log: request ids", r"\b[0-9a-f]{16}-[0-9a-f]+\b", "{request}", line)
        line = self.sub("log: durations", r"\b\d+(\.\d+)?\s?(ms|s|seconds|µs|us)\b", "{duration}", line)
        line = self.sub("log: ports", r"127\.0\.0\.1:\d+", "127.0.0.1:{port}", line)
        line = self.sub("log: ports", r"\bport \d+", "port {port}", line)
        line = self.sub("log: process ids", r"\b(pid|PID|process) \d+", r"\1 {pid}", line)
        line = self.sub("log: timing figures", r"\b(time|took|load_time|elapsed)[=:]\s*\d+(\.\d+)?", r"\1={t}", line)
        # The room left on the scratch disk, which other programs change.
        line = self.sub("log: free disk figure", r"(Temporary disk for converted audio: at most )\d+", r"\1{bytes}", line)
        line = self.sub("log: speed figures", r"\b\d+(\.\d+)?x real ?time", "{speed}x realtime", line)
        return line

# --- comparing ---------------------------------------------------------------


def shorten(data, limit=160):
    text = data.decode(errors="replace") if isinstance(data, bytes) else str(data)
    text = text.replace("\n", "\\n")
    return text if len(text) <= limit else text[:limit] + "..."


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def compare(args, work):
    audio = recordings(work)
    asset_dir = ROOT / "src/app/ui/web"
    assets = sorted(p.name for p in asset_dir.iterdir()) if asset_dir.is_dir() else []
    plan = exchanges(audio, assets)
    runs = {}
    for label, binary in (("old", args.old), ("new", args.new)):
        started = time.monotonic()
        runs[label] = run_binary(binary.resolve(), work, plan, args.models.resolve(), args.ffmpeg, label)
        print(f"{label}: {binary} ({len(plan)} requests, {time.monotonic() - started:.0f} s)")

    differing = 0
    masks = collections.Counter()
    print(f"\n{'exchange':52s} {'status':9s} {'headers':8s} {'body':6s}")
    for i, exchange in enumerate(plan):
        sides = []
        for label in ("old", "new"):
            results, _, job_ids = runs[label]
            masker = Masker(job_ids, work / f"{label}-{exchange.server}")
            status, headers, body = results[i]
            body, body_masked = masker.body(body, exchange.path)
            sides.append((status, masker.headers(headers, body_masked), body))
            masks.update(masker.used)
        (s1, h1, b1), (s2, h2, b2) = sides
        same = [s1 == s2, h1 == h2, b1 == b2]
        if not all(same):
            differing += 1
        if args.verbose or not all(same):
            cells = ["same" if s else "DIFFERS" for s in same]
            print(f"{exchange.name[:52]:52s} {f'{s1}/{s2}' if s1 != s2 else str(s1):9s} {cells[1]:8s} {cells[2]:6s}")
            if h1 != h2:
                only_old = [h for h in h1 if h not in h2]
                only_new = [h for h in h2 if h not in h1]
                print(f"    headers old only: {only_old}\n    headers new only: {only_new}")
            if b1 != b2:
                at = first_difference(b1, b2)
                print(f"    body differs at byte {at}:\n      old: {shorten(b1[max(0, at - 40):at + 120])}\n"
                      f"      new: {shorten(b2[max(0, at - 40):at + 120])}")

    log_differences = 0
    for server in ("main", "keyed"):
        counted = []
        for label in ("old", "new"):
            _, logs, job_ids = runs[label]
            masker = Masker(job_ids, work / f"{label}-{server}")
            counted.append(collections.Counter(masker.log_line(l) for l in logs[server].splitlines() if l.strip()))
            masks.update(masker.used)
        old_only = counted[0] - counted[1]
        new_only = counted[1] - counted[0]
        if old_only or new_only:
            log_differences += sum(old_only.values()) + sum(new_only.values())
            print(f"\nlog of the {server} server: {sum(old_only.values())} line(s) only in old, "
                  f"{sum(new_only.values())} only in new")
            for line, n in sorted(old_only.items()):
                print(f"  - {f'{n} x ' if n > 1 else ''}{shorten(line, 220)}")
            for line, n in sorted(new_only.items()):
                print(f"  + {f'{n} x ' if n > 1 else ''}{shorten(line, 220)}")
        else:
            print(f"\nlog of the {server} server: identical ({sum(counted[0].values())} lines, as a multiset)")

    print("\nmasks applied (both runs together): " +
          (", ".join(f"{name} ({count})" for name, count in sorted(masks.items())) or "none"))
    print(f"{len(plan)} exchanges: {len(plan) - differing} identical, {differing} differing; "
          f"log lines differing: {log_differences}")
    return 1 if differing or log_differences else 0



def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("old", type=pathlib.Path)
    parser.add_argument("new", type=pathlib.Path)
    parser.add_argument("--models", type=pathlib.Path, default=ROOT / "tests/data/models")
    parser.add_argument("--ffmpeg", default=shutil.which("ffmpeg") or "/usr/bin/ffmpeg")
    parser.add_argument("--keep", type=pathlib.Path, help="keep the scratch files (servers' logs) in this directory")
    parser.add_argument("--verbose", action="store_true", help="print every row, not only the differing ones")
    args = parser.parse_args()
    for binary in (args.old, args.new):
        if not os.access(binary, os.X_OK):
            print(f"not an executable: {binary}", file=sys.stderr)
            return 2
    for tool in ("espeak-ng", "sox"):
        if not shutil.which(tool):
            print(f"missing: {tool}", file=sys.stderr)
            return 2
    if not (args.models / "parakeet-tdt-0.6b-v3-onnx").is_dir():
        print(f"no generated models in {args.models} (build the test models first)", file=sys.stderr)
        return 2

    work = pathlib.Path(tempfile.mkdtemp(prefix="orvella-compare-"))
    try:
        return compare(args, work)
    except (RuntimeError, OSError, subprocess.SubprocessError) as error:
        print(f"set-up failed: {error}", file=sys.stderr)
        return 2
    finally:
        if args.keep:
            shutil.copytree(work, args.keep, dirs_exist_ok=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
