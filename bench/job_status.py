#!/usr/bin/env python3
"""Jobs: how fast GET /v1/jobs/{id} answers while a long job runs, and the
disk a job takes against its upload.

    bench/job_status.py [--minutes 20] [--chunk-seconds 2] [--requests 500]

A fresh orvella (from $ORVELLA_BUILD_DIR, default ./build; build the orvella
target first) with the generated test models and a private data directory
gets one transcription job: MINUTES of 16 kHz mono WAV with noise bursts, cut
into CHUNK_SECONDS chunks so the worker keeps writing chunks and progress
while the status is read. Then REQUESTS status requests, one after the other
on fresh connections (as a polling client makes them), measure the latency:
median, p99 and max, with the time of the same requests to GET /health in the
same run as the baseline (the server's floor for any answer). Disk: the job's
directory (upload, chunks, answers) while it runs and when it is done, against
the upload's size, plus the database. The server and its files are removed at
the end.
"""
import argparse
import json
import os
import pathlib
import random
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
import uuid

ROOT = pathlib.Path(__file__).resolve().parent.parent


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wav(path: pathlib.Path, seconds: int) -> int:
    rate = 16000
    rng = random.Random(7)
    quiet = b"\0\0" * rate
    with open(path, "wb") as out:
        out.write(b"RIFF" + struct.pack("<I", 36 + seconds * rate * 2) + b"WAVEfmt ")
        out.write(struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16))
        out.write(b"data" + struct.pack("<I", seconds * rate * 2))
        for second in range(seconds):
            if second % 7 == 0:
                out.write(b"".join(struct.pack("<h", rng.randint(-20000, 20000)) for _ in range(rate)))
            else:
                out.write(quiet)
    return path.stat().st_size


def timed_get(url: str) -> float:
    started = time.perf_counter()
    with urllib.request.urlopen(url, timeout=30) as reply:
        reply.read()
    return time.perf_counter() - started


def du(path: pathlib.Path) -> int:
    return sum(f.stat().st_size for f in path.rglob("*") if f.is_file())


def post_file(url: str, path: pathlib.Path, fields: dict) -> dict:
    boundary = uuid.uuid4().hex
    head = "".join(f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n' for k, v in fields.items())
    head += f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="{path.name}"\r\n\r\n'
    body = head.encode() + path.read_bytes() + f"\r\n--{boundary}--\r\n".encode()
    request = urllib.request.Request(url, data=body, method="POST",
                                     headers={"Content-Type": f"multipart/form-data; boundary={boundary}"})
    with urllib.request.urlopen(request, timeout=120) as reply:
        return json.load(reply)


def quantile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def start_server(binary: pathlib.Path, work: pathlib.Path, args: list) -> tuple:
    """orvella on a free loopback port with the generated test models and the
    real ffmpeg, its TMPDIR and log in `work`; (process, base URL) once it
    answers GET /health."""
    port = free_port()
    log = open(work / f"server-{port}.log", "wb")
    process = subprocess.Popen(
        [str(binary), "--host", "127.0.0.1", "--port", str(port), "-d", str(ROOT / "tests/data/models"),
         "--ffmpeg", shutil.which("ffmpeg")] + args,
        env={"PATH": os.environ["PATH"], "TMPDIR": str(work), "NO_COLOR": "1"}, stdout=log, stderr=log)
    base = f"http://127.0.0.1:{port}"
    for _ in range(600):
        try:
            timed_get(base + "/health")
            return process, base
        except OSError:
            time.sleep(0.05)
    process.kill()
    process.wait()
    raise RuntimeError("the server did not start")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=int, default=20)
    parser.add_argument("--chunk-seconds", type=float, default=2)
    parser.add_argument("--requests", type=int, default=500)
    args = parser.parse_args()

    binary = pathlib.Path(os.environ.get("ORVELLA_BUILD_DIR", ROOT / "build")) / "orvella"
    work = pathlib.Path(tempfile.mkdtemp(prefix="orvella-bench-jobs-"))
    server = None
    try:
        upload = work / "long.wav"
        upload_bytes = wav(upload, args.minutes * 60)
        data = work / "data"
        server, base = start_server(binary, work, ["--data-dir", str(data), "--chunk-seconds", str(args.chunk_seconds)])
        job = post_file(base + "/v1/jobs", upload, {"task": "transcribe"})
        status_url = f"{base}/v1/jobs/{job['id']}"
        while json.load(urllib.request.urlopen(status_url))["progress"]["chunks_done"] < 2:
            time.sleep(0.05)

        status, health = [], []
        for _ in range(args.requests):
            status.append(timed_get(status_url))
            health.append(timed_get(base + "/health"))
        during = json.load(urllib.request.urlopen(status_url))
        job_dir = data / "jobs" / job["id"]
        disk_running = du(job_dir)
        while json.load(urllib.request.urlopen(status_url))["status"] in ("queued", "running"):
            time.sleep(0.5)
        done = json.load(urllib.request.urlopen(status_url))
        disk_done = du(job_dir)
        database = sum(p.stat().st_size for p in data.glob("jobs.sqlite3*"))

        ms = lambda v: f"{v * 1000:.2f} ms"
        print(f"GET /v1/jobs/{{id}} while the job ran ({during['progress']['chunks_done']}/"
              f"{during['progress']['chunks_total']} chunks at the end), {args.requests} requests:")
        print(f"  status: median {ms(statistics.median(status))}, p99 {ms(quantile(status, 0.99))}, max {ms(max(status))}")
        print(f"  health: median {ms(statistics.median(health))}, p99 {ms(quantile(health, 0.99))}, max {ms(max(health))}")
        print(f"  ratio of medians status/health: {statistics.median(status) / statistics.median(health):.2f}")
        print(f"disk per job ({args.minutes} min upload, {upload_bytes} bytes, {done['progress']['chunks_total']} chunks, "
              f"{done['status']}):")
        print(f"  while running: {disk_running} bytes ({disk_running / upload_bytes:.3f} x upload)")
        print(f"  when done:     {disk_done} bytes ({disk_done / upload_bytes:.3f} x upload)")
        print(f"  database (all jobs): {database} bytes")
    finally:
        if server:
            server.kill()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
