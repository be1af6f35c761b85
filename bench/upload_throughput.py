#!/usr/bin/env python3
"""Upload intake of POST /transcribe: large multipart uploads over loopback.

    bench/upload_throughput.py [--rounds 3] [--size-mib 1024] [--concurrent 8] [--concurrent-mib 512] [--tmpdir DIR]

The uploads are sent by curl (-F file=@...) from a file of zeros, to a fresh
orvella (from $ORVELLA_BUILD_DIR, default ./build; build the orvella target
first) whose TMPDIR is a private directory under --tmpdir. Each round
measures:

- one upload of SIZE_MIB MiB: the intake rate, upload size / (time of the
  handler's "Transcribing file: ... (N bytes" log line - the moment curl was
  started): everything until the upload is on disk and the engine is called.
  Baseline, in the same round: curl writing the same source file to a file in
  the same directory (curl -T src file:///dest), size / its run time. Reported:
  both rates (MB = 10^6 bytes) and their ratio. Target: at least 500 MB/s.
- the server's peak RSS growth for it: VmHWM after the request minus VmHWM once
  it was ready. Target: at most 64 MiB.
- CONCURRENT uploads of CONCURRENT_MIB MiB each, started together: the peak RSS
  growth (target: at most 256 MiB) and the total rate until the last one is on
  disk.

Each phase starts after a sync, so that none pays for the writeback of
another. Then the medians over the rounds. Zeros are no audio: the engine then fails in
ffprobe with a 400, which is not part of any figure. All files are removed at
the end (the concurrent part needs CONCURRENT x CONCURRENT_MIB MiB of free
disk for a moment).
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
import time
from datetime import datetime, timezone

ROOT = pathlib.Path(__file__).resolve().parent.parent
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


def log_time(line: str) -> float:
    stamp = line.split()[0]
    return datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp()


def make_source(path: pathlib.Path, size: int) -> None:
    block = bytes(MIB)
    with open(path, "wb") as out:
        for _ in range(size // MIB):
            out.write(block)
    # Read once, so that every round reads it from the page cache alike.
    with open(path, "rb") as source:
        while source.read(16 * MIB):
            pass


def curl_upload(port: int, source: pathlib.Path, name: str) -> subprocess.Popen:
    return subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                             "-F", f"file=@{source};filename={name}", f"http://127.0.0.1:{port}/transcribe"],
                            stdout=subprocess.PIPE)


class Server:
    def __init__(self, binary: pathlib.Path, tmpdir: pathlib.Path, log_path: pathlib.Path):
        self.port = free_port()
        self.log_path = log_path
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TMPDIR": str(tmpdir), "NO_COLOR": "1"}
        args = [str(binary), "--host", "127.0.0.1", "--port", str(self.port)]
        if ffmpeg := shutil.which("ffmpeg"):
            args += ["--ffmpeg", ffmpeg]
        with open(log_path, "w") as log:
            self.process = subprocess.Popen(args, env=env, stdout=log, stderr=subprocess.STDOUT)
        wait_for_port(self.port, self.process)
        self.hwm_ready = vm_hwm_bytes(self.process.pid)

    def growth(self) -> int:
        return vm_hwm_bytes(self.process.pid) - self.hwm_ready

    def intake_times(self, size: int) -> list:
        pattern = re.compile(rf"Transcribing file: (\S+) \({size} bytes")
        return [log_time(l) for l in self.log_path.read_text().splitlines() if pattern.search(l)]

    def stop(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()


def file_baseline(source: pathlib.Path, directory: pathlib.Path) -> float:
    dest = directory / "curl-copy.bin"
    start = time.time()
    subprocess.run(["curl", "-s", "-T", str(source), f"file://{dest}"], check=True)
    elapsed = time.time() - start
    dest.unlink()
    return elapsed


def settle_disk():
    """Lets the disk write out what earlier phases left in the page cache, so
    that no phase pays for another's writeback."""
    os.sync()
    time.sleep(1)


def one_round(binary, source, size, concurrent_source, concurrent_size, count, tmpdir, work, number) -> dict:
    result = {}
    settle_disk()
    server = Server(binary, tmpdir, work / f"orvella-{number}-single.log")
    try:
        start = time.time()
        client = curl_upload(server.port, source, "upload.bin")
        status = client.communicate()[0].decode()
        result["growth"] = server.growth() / MIB
        times = server.intake_times(size)
    finally:
        server.stop()
    if len(times) != 1:
        raise SystemExit(f"round {number}: the upload was not accepted ({status})")
    result["rate"] = size / (times[0] - start) / 1e6
    result["status"] = status
    settle_disk()
    result["baseline"] = size / file_baseline(source, tmpdir) / 1e6

    settle_disk()
    server = Server(binary, tmpdir, work / f"orvella-{number}-concurrent.log")
    try:
        start = time.time()
        clients = [curl_upload(server.port, concurrent_source, f"upload{i}.bin") for i in range(count)]
        for c in clients:
            c.communicate()
        result["concurrent_growth"] = server.growth() / MIB
        times = server.intake_times(concurrent_size)
    finally:
        server.stop()
    if len(times) != count:
        raise SystemExit(f"round {number}: {len(times)} of {count} concurrent uploads accepted")
    result["concurrent_rate"] = count * concurrent_size / (max(times) - start) / 1e6
    if any(tmpdir.iterdir()):
        raise SystemExit(f"round {number}: files left in the server's TMPDIR: {sorted(p.name for p in tmpdir.iterdir())}")
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--concurrent", type=int, default=8)
    parser.add_argument("--concurrent-mib", type=int, default=512)
    parser.add_argument("--tmpdir", type=pathlib.Path, default=None,
                        help="parent of the source files and the server's TMPDIR (default: the system's)")
    options = parser.parse_args()

    binary = pathlib.Path(os.environ.get("ORVELLA_BUILD_DIR", ROOT / "build")) / "orvella"
    if not os.access(binary, os.X_OK):
        raise SystemExit(f"no orvella binary at {binary} (set ORVELLA_BUILD_DIR)")
    size = options.size_mib * MIB
    concurrent_size = options.concurrent_mib * MIB
    with tempfile.TemporaryDirectory(prefix="orvella-bench-", dir=options.tmpdir) as work_name:
        work = pathlib.Path(work_name)
        tmpdir = work / "server-tmp"
        tmpdir.mkdir()
        source = work / "single.bin"
        concurrent_source = work / "concurrent.bin"
        make_source(source, size)
        make_source(concurrent_source, concurrent_size)
        print(f"one upload of {options.size_mib} MiB and {options.concurrent} of {options.concurrent_mib} MiB "
              f"(zeros, sent by curl), files in {work.parent}, {options.rounds} rounds")
        rounds = []
        for number in range(1, options.rounds + 1):
            r = one_round(binary, source, size, concurrent_source, concurrent_size, options.concurrent, tmpdir,
                          work, number)
            rounds.append(r)
            print(f"round {number}: answer {r['status']}; intake {r['rate']:.0f} MB/s, curl to a file "
                  f"{r['baseline']:.0f} MB/s (ratio {r['rate'] / r['baseline']:.2f}); peak RSS growth "
                  f"{r['growth']:.1f} MiB; {options.concurrent} at once: {r['concurrent_rate']:.0f} MB/s in total, "
                  f"peak RSS growth {r['concurrent_growth']:.1f} MiB")

    def median(key):
        return statistics.median(r[key] for r in rounds)

    ratios = statistics.median(r["rate"] / r["baseline"] for r in rounds)
    print(f"median: intake {median('rate'):.0f} MB/s (target >= 500), curl to a file {median('baseline'):.0f} MB/s, "
          f"ratio {ratios:.2f}; peak RSS growth {median('growth'):.1f} MiB (target <= 64); "
          f"{options.concurrent} x {options.concurrent_mib} MiB at once: {median('concurrent_rate'):.0f} MB/s, "
          f"peak RSS growth {median('concurrent_growth'):.1f} MiB (target <= 256)")


if __name__ == "__main__":
    main()
