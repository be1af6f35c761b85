#!/usr/bin/env python3
"""Upload intake of POST /transcribe: one large multipart upload over loopback.

    bench/upload_throughput.py [--rounds 3] [--size-mib 1024] [--tmpdir DIR]

Each round starts a fresh orvella (from $ORVELLA_BUILD_DIR, default ./build;
build the orvella target first), sends one form whose file part holds
SIZE_MIB MiB of zero bytes, and reports:

- receive: upload size / (moment the upload's temporary file appears in the
  server's private TMPDIR - moment the request was started). The server
  creates that file once it holds the whole form in memory, so this is the
  rate at which it takes the upload in. Target: at least 500 MB/s (MB = 10^6
  bytes). The server's processor time (all threads) until then is reported
  too: on a machine that other work keeps busy, upload size / that time is
  the rate the server would reach with a processor to itself.
- through write: upload size / (time of the handler's "Transcribing file: ...
  (N bytes" log line - request start): receiving plus writing the upload to
  its temporary file, everything before the engine is called. This one is
  bounded by how fast the file system takes a file of that size, which the
  script measures too (same directory, same size, one write call).
- peak RSS growth: the server's VmHWM after the request minus VmHWM once it
  was ready, also as a multiple of the upload size. Target: at most 1.2.

Then the medians over the rounds. Zeros are no audio: the engine then fails in
ffprobe with a 400, which is not part of any figure. The client sends from
one reused 1 MiB buffer, so it costs next to nothing itself.
"""
import argparse
import os
import pathlib
import re
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import threading
import time
from datetime import datetime, timezone

ROOT = pathlib.Path(__file__).resolve().parent.parent
BOUNDARY = "----orvella-bench-boundary"
MIB = 1 << 20


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port: int, process: subprocess.Popen) -> None:
    for _ in range(400):
        if process.poll() is not None:
            raise SystemExit(f"orvella exited with status {process.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on port {port}")


def vm_hwm_bytes(pid: int) -> int:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    raise SystemExit("no VmHWM in /proc/<pid>/status")


def cpu_seconds(pid: int) -> float:
    """User plus system time of all the process's threads so far."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class FileWatcher(threading.Thread):
    """Notes when the first ".tmp*" file shows up in a directory, and the
    server's processor time by then."""

    def __init__(self, directory: pathlib.Path, pid: int):
        super().__init__(daemon=True)
        self.directory = directory
        self.pid = pid
        self.seen_at = None
        self.cpu_at_seen = None
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            if any(entry.name.startswith(".tmp") for entry in os.scandir(self.directory)):
                self.seen_at = time.time()
                self.cpu_at_seen = cpu_seconds(self.pid)
                return
            time.sleep(0.0005)


def post_upload(port: int, size: int) -> bytes:
    head = (f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="file"; filename="upload.bin"\r\n'
            "Content-Type: application/octet-stream\r\n\r\n").encode()
    tail = f"\r\n--{BOUNDARY}--\r\n".encode()
    request = (f"POST /transcribe HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
               f"Content-Length: {len(head) + size + len(tail)}\r\nConnection: close\r\n\r\n").encode()
    block = bytes(MIB)
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(request + head)
        left = size
        while left:
            n = min(left, MIB)
            s.sendall(block[:n] if n < MIB else block)
            left -= n
        s.sendall(tail)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    return answer


def log_time(line: str) -> float:
    stamp = line.split()[0]
    return datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp()


def file_system_write_rate(directory: pathlib.Path, size: int) -> float:
    data = bytes(size)
    path = directory / "write-probe"
    start = time.time()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    view = memoryview(data)
    written = 0
    while written < size:
        written += os.write(fd, view[written:])
    os.close(fd)
    elapsed = time.time() - start
    path.unlink()
    return size / elapsed / 1e6


def one_round(binary: pathlib.Path, size: int, tmpdir: pathlib.Path, work: pathlib.Path, number: int) -> dict:
    port = free_port()
    log_path = work / f"orvella-{number}.log"
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TMPDIR": str(tmpdir), "NO_COLOR": "1"}
    args = [str(binary), "--host", "127.0.0.1", "--port", str(port)]
    if ffmpeg := shutil.which("ffmpeg"):
        args += ["--ffmpeg", ffmpeg]
    with open(log_path, "w") as log:
        server = subprocess.Popen(args, env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        wait_for_port(port, server)
        before = vm_hwm_bytes(server.pid)
        watcher = FileWatcher(tmpdir, server.pid)
        cpu_before = cpu_seconds(server.pid)
        watcher.start()
        start = time.time()
        answer = post_upload(port, size)
        after = vm_hwm_bytes(server.pid)
        watcher.stop.set()
    finally:
        server.send_signal(signal.SIGKILL)
        server.wait()
    status = answer.split(b"\r\n", 1)[0].decode(errors="replace")
    pattern = re.compile(rf"Transcribing file: upload\.bin \({size} bytes")
    line = next((l for l in log_path.read_text().splitlines() if pattern.search(l)), None)
    if line is None or watcher.seen_at is None:
        raise SystemExit(f"round {number}: the upload was not accepted ({status})")
    return {
        "status": status,
        "receive": size / (watcher.seen_at - start) / 1e6,
        "receive_cpu": watcher.cpu_at_seen - cpu_before,
        "through_write": size / (log_time(line) - start) / 1e6,
        "growth": (after - before) / MIB,
        "ratio": (after - before) / size,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--tmpdir", type=pathlib.Path, default=None,
                        help="parent of the server's TMPDIR (default: the system's temporary directory)")
    options = parser.parse_args()

    binary = pathlib.Path(os.environ.get("ORVELLA_BUILD_DIR", ROOT / "build")) / "orvella"
    if not os.access(binary, os.X_OK):
        raise SystemExit(f"no orvella binary at {binary} (set ORVELLA_BUILD_DIR)")
    size = options.size_mib * MIB
    with tempfile.TemporaryDirectory(prefix="orvella-bench-") as work_name, \
            tempfile.TemporaryDirectory(prefix="orvella-bench-tmp-", dir=options.tmpdir) as tmp_name:
        work, tmpdir = pathlib.Path(work_name), pathlib.Path(tmp_name)
        print(f"upload: {options.size_mib} MiB of zeros, server TMPDIR in {tmpdir.parent}, {options.rounds} rounds")
        rounds = []
        for number in range(1, options.rounds + 1):
            r = one_round(binary, size, tmpdir, work, number)
            rounds.append(r)
            print(f"round {number}: {r['status']}; receive {r['receive']:.0f} MB/s "
                  f"(server processor time {r['receive_cpu']:.2f} s), through write "
                  f"{r['through_write']:.0f} MB/s; peak RSS growth {r['growth']:.0f} MiB ({r['ratio']:.3f} x upload)")
        fs_rate = file_system_write_rate(tmpdir, size)

    def median(key):
        return statistics.median(r[key] for r in rounds)

    print(f"median: receive {median('receive'):.0f} MB/s (target >= 500), server processor time for it "
          f"{median('receive_cpu'):.2f} s = {size / median('receive_cpu') / 1e6:.0f} MB per processor-second; "
          f"through write "
          f"{median('through_write'):.0f} MB/s (the file system alone writes {fs_rate:.0f} MB/s there); "
          f"peak RSS growth {median('growth'):.0f} MiB = {median('ratio'):.3f} x upload (target <= 1.2)")


if __name__ == "__main__":
    main()
