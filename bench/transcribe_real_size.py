#!/usr/bin/python3
"""POST /transcribe with recognizer networks of the real size: speed and memory.

    bench/transcribe_real_size.py [--lengths 60,240,3600] [--chunk-seconds 240]
                                  [--variants int8,fp32] [--chunk-at-silence | --exact-cuts]
                                  [--models DIR] [--rounds 1]
                                  [--builds before=DIR,after=DIR]
                                  [--per-chunk] [--answers DIR]

Needs Debian's python3 with python3-onnx and python3-numpy, espeak-ng and
ffmpeg, and the orvella binary in $ORVELLA_BUILD_DIR (default ./build).

1. Models: random-weight stand-ins with Parakeet TDT 0.6B's shapes
   (tools/bench_models/tdt_real_size.py), fp32 and int8, written into DIR
   (default build/bench-models) unless already there: about 3.1 GB of disk,
   a minute to write. Delete DIR when done; it is never committed.
2. Audio: espeak-ng reads a paragraph (about a minute of English speech with
   the pauses between sentences), looped with ffmpeg to each length and
   written as 16 kHz mono WAV into DIR/audio.
3. For every variant and every chunk length (in this order, so that one
   variant's figures are complete first), one fresh server (loopback, its
   own TMPDIR, --ltm --chunk-seconds N) is started; its model load is timed
   from the log line "Transcription model loaded in X.XXs". Then each length
   is sent once per round (persist_model=true), shortest first, and measured:
   the request's wall time, the audio length / that time (x real time), the
   server's processor time for the request (user + system; unlike wall time it
   does not grow when other programs load the machine), and the server's peak
   resident memory during the request (VmHWM after resetting it through
   /proc/PID/clear_refs just before). The server runs in its own temporary
   directory, so nothing it writes lands in the source tree.

Medians over the rounds. The table is printed as Markdown, the variants side
by side. --builds compares several builds in one run (the orvella binary in
each DIR), one after the other for every variant and chunk length, and adds
each build's wall and processor time as a ratio to the first build's.
--chunk-at-silence passes that flag; --exact-cuts passes
--chunk-at-silence=false (builds from before cuts in pauses were the default
cut exactly without either). --per-chunk prints, for every "Chunk i of n
done" line the server logs, the chunk's time, the processor time and peak
memory since the line before and the resident memory when the line was seen:
a chunk inside a long recording can so be set beside the same length alone.
--answers DIR keeps each answer, so that two builds' transcripts can be
compared byte for byte. A one-hour recording at 240-second chunks takes
minutes per variant on two cores; start with --lengths 60 to check the set-up.
"""
import argparse
import http.client
import os
import pathlib
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools" / "bench_models"))
import tdt_real_size  # noqa: E402

PARAGRAPH = (
    "Good morning, and thank you all for joining the weekly planning meeting. "
    "Before we look at the numbers, let me say a few words about the release. "
    "The new version went out on Tuesday, a day later than planned, because two "
    "of the tests failed on the build machine. Nothing was wrong with the code; "
    "the machine had run out of disk space. We have since added a check for that. "
    "Now, about the numbers. Sign-ups grew by twelve percent last month, and most "
    "of the growth came from the two cities where we ran the radio campaign. "
    "Support requests went down slightly, which is good news, but the average time "
    "to answer them went up to almost six hours. Maria will talk about how we plan "
    "to bring that back under three. Are there any questions so far? "
    "If not, let us move on to the roadmap for the next quarter."
)


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, **kwargs)


def ensure_models(models: pathlib.Path, variants) -> None:
    missing = [v for v in variants if not tdt_real_size.complete(models, v)]
    if missing:
        print(f"writing the stand-in networks ({', '.join(missing)}) into {models} ...", flush=True)
        tdt_real_size.write(models, missing)


def ensure_audio(audio_dir: pathlib.Path, lengths) -> dict:
    audio_dir.mkdir(parents=True, exist_ok=True)
    base = audio_dir / "paragraph.wav"
    if not base.exists():
        raw = audio_dir / "paragraph-22k.wav"
        run(["espeak-ng", "-v", "en-us", "-w", str(raw), PARAGRAPH])
        run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", str(raw), "-ar", "16000", "-ac", "1", str(base)])
        raw.unlink()
    files = {}
    for seconds in lengths:
        path = audio_dir / f"speech-{seconds:g}s.wav"
        if not path.exists():
            run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-stream_loop", "-1", "-i", str(base),
                 "-t", f"{seconds:g}", "-ar", "16000", "-ac", "1", str(path)])
        files[seconds] = path
    return files


def upload_form(audio: pathlib.Path):
    """The multipart body of an upload that keeps the model loaded, and its boundary."""
    boundary = "----orvella-bench-" + uuid.uuid4().hex
    head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"persist_model\"\r\n\r\ntrue\r\n"
            f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{audio.name}\"\r\n"
            "Content-Type: audio/wav\r\n\r\n").encode()
    return head + audio.read_bytes() + f"\r\n--{boundary}--\r\n".encode(), boundary


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_status(pid: int, field: str) -> int:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} for {pid}")


def cpu_seconds(pid: int) -> float:
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Server:
    def __init__(self, binary: pathlib.Path, model_root: pathlib.Path, chunk_seconds: float, at_silence):
        self.tmp = tempfile.TemporaryDirectory(prefix="orvella-bench-")
        self.port = free_port()
        self.log_path = pathlib.Path(self.tmp.name) / "server.log"
        args = [str(binary), "--host", "127.0.0.1", "--port", str(self.port), "-d", str(model_root),
                "--ffmpeg", shutil.which("ffmpeg"), "--ltm", "--chunk-seconds", f"{chunk_seconds:g}"]
        if at_silence is True:
            args.append("--chunk-at-silence")
        elif at_silence is False:
            args.append("--chunk-at-silence=false")
        server_tmp = pathlib.Path(self.tmp.name) / "tmp"
        server_tmp.mkdir()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TMPDIR": str(server_tmp), "NO_COLOR": "1",
               "ORVELLA_LOG": "info"}
        self.log_file = open(self.log_path, "wb")
        started = time.monotonic()
        self.process = subprocess.Popen(args, stdout=self.log_file, stderr=subprocess.STDOUT, env=env,
                                        cwd=self.tmp.name)
        self.ready_after = self._wait_until_ready(started)
        match = re.search(r"Transcription model loaded in (\d+\.\d+)s", self.log_path.read_text())
        if not match:
            raise SystemExit("no model load line in the server log:\n" + self.log_path.read_text())
        self.load_seconds = float(match.group(1))

    def _wait_until_ready(self, started: float) -> float:
        while True:
            if self.process.poll() is not None:
                raise SystemExit(f"orvella exited with status {self.process.returncode}:\n" + self.log_path.read_text())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return time.monotonic() - started
            except OSError:
                time.sleep(0.05)

    def transcribe(self, audio: pathlib.Path) -> dict:
        """One request; besides its totals, one entry per "Chunk i of n done"
        line the server logged: the processor time and peak resident memory
        since the previous line, and the resident memory when it was seen."""
        body, boundary = upload_form(audio)
        pid = self.process.pid
        log_start = self.log_path.stat().st_size
        pathlib.Path(f"/proc/{pid}/clear_refs").write_text("5")  # peak RSS := current RSS
        cpu_before = cpu_seconds(pid)
        reply = {}

        def post() -> None:
            try:
                connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=None)
                connection.request("POST", "/transcribe", body,
                                   {"Content-Type": f"multipart/form-data; boundary={boundary}"})
                response = connection.getresponse()
                reply["answer"] = response.read()
                reply["status"] = response.status
                connection.close()
            except OSError as e:
                reply["error"] = e

        started = time.monotonic()
        sender = threading.Thread(target=post)
        sender.start()
        # The peak between two chunk lines: VmHWM, reset when a line is seen.
        # The request's peak is the largest of them.
        chunk_lines = []
        peak = 0
        seen = 0
        cpu_mark = cpu_before
        while True:
            finished = not sender.is_alive()
            with open(self.log_path, "rb") as log:
                log.seek(log_start)
                lines = re.findall(rb"Chunk (\d+) of (\d+) done in (\d+\.\d+)s \((\d+\.\d+)s of audio",
                                   log.read())
            if len(lines) > seen or finished:
                cpu_now = cpu_seconds(pid)
                high = proc_status(pid, "VmHWM")
                peak = max(peak, high)
                for index, total, seconds, audio_seconds in lines[seen:]:
                    chunk_lines.append({"index": int(index), "total": int(total), "seconds": float(seconds),
                                        "audio": float(audio_seconds), "cpu": cpu_now - cpu_mark, "peak": high,
                                        "rss": proc_status(pid, "VmRSS")})
                    cpu_mark = cpu_now
                seen = len(lines)
                pathlib.Path(f"/proc/{pid}/clear_refs").write_text("5")
            if finished:
                break
            time.sleep(0.1)
        sender.join()
        wall = time.monotonic() - started
        if "error" in reply:
            raise SystemExit(f"request failed: {reply['error']}")
        if reply["status"] != 200:
            raise SystemExit(f"status {reply['status']}: {reply['answer'][:500]!r}")
        text = reply["answer"].decode()
        chunks = int(re.search(r'"chunks":(\d+)', text).group(1))
        return {"wall": wall, "cpu": cpu_seconds(pid) - cpu_before, "peak": peak, "chunks": chunks,
                "chunk_lines": chunk_lines, "text": text}

    def stop(self) -> None:
        self.process.terminate()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log_file.close()
        self.tmp.cleanup()


def measure(binary, models, variant, chunk_seconds, at_silence, files, rounds, per_chunk=False,
            answers=None) -> dict:
    server = Server(binary, tdt_real_size.model_dir(models, variant).parent, chunk_seconds, at_silence)
    try:
        result = {"load": server.load_seconds, "lengths": {}}
        for seconds, path in files.items():
            runs = [server.transcribe(path) for _ in range(rounds)]
            if per_chunk:
                for line in runs[-1]["chunk_lines"]:
                    print(f"    chunk {line['index']} of {line['total']}: {line['audio']:.1f} s of audio in "
                          f"{line['seconds']:.2f} s, CPU {line['cpu']:.1f} s, peak {line['peak'] / 1e9:.2f} GB, "
                          f"resident after {line['rss'] / 1e9:.2f} GB", flush=True)
            if answers:
                answers.mkdir(parents=True, exist_ok=True)
                name = f"{pathlib.Path(binary).parent.name}-{variant}-{chunk_seconds:g}-{seconds:g}.json"
                (answers / name).write_text(runs[-1]["text"])
            median = {key: statistics.median(r[key] for r in runs) for key in ("wall", "cpu", "peak")}
            median["chunks"] = runs[0]["chunks"]
            result["lengths"][seconds] = median
            print(f"  {pathlib.Path(binary).parent.name}: {variant}, load {server.load_seconds:.1f} s, chunks of {chunk_seconds:g} s, {seconds:g} s of audio: "
                  f"{median['wall']:.1f} s ({seconds / median['wall']:.1f}x real time), CPU {median['cpu']:.0f} s, "
                  f"peak {median['peak'] / 1e9:.2f} GB, {median['chunks']} chunks", flush=True)
        return result
    finally:
        server.stop()


def length_name(seconds: float) -> str:
    if seconds >= 3600 and seconds % 3600 == 0:
        return f"{seconds / 3600:g} h"
    return f"{seconds:g} s"


def print_table(results, builds, variants, lengths, chunk_lengths) -> None:
    print()
    print("| build | audio | chunk length | chunks | " + " | ".join(variants) + " |")
    print("|---|---|---|---|" + "---|" * len(variants))
    first = builds[0][0]
    for label, _ in builds:
        loads = [f"{statistics.median(results[(label, v, c)]['load'] for c in chunk_lengths):.1f} s" for v in variants]
        print(f"| {label} | model load | | | " + " | ".join(loads) + " |")
    for seconds in lengths:
        for chunk_seconds in chunk_lengths:
            for label, _ in builds:
                cells = []
                for v in variants:
                    m = results[(label, v, chunk_seconds)]["lengths"][seconds]
                    cell = (f"{m['wall']:.1f} s ({seconds / m['wall']:.1f}x real time), CPU {m['cpu']:.0f} s, "
                            f"peak {m['peak'] / 1e9:.2f} GB")
                    if label != first:
                        b = results[(first, v, chunk_seconds)]["lengths"][seconds]
                        cell += (f"; vs {first}: wall x{m['wall'] / b['wall']:.2f}, CPU x{m['cpu'] / b['cpu']:.2f}, "
                                 f"peak x{m['peak'] / b['peak']:.2f}")
                    cells.append(cell)
                chunks = results[(label, variants[0], chunk_seconds)]["lengths"][seconds]["chunks"]
                whole = " (whole)" if seconds <= chunk_seconds else ""
                print(f"| {label} | {length_name(seconds)} | {chunk_seconds:g} s | {chunks}{whole} | "
                      + " | ".join(cells) + " |")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lengths", default="60,240,3600", help="seconds of audio, comma-separated")
    parser.add_argument("--chunk-seconds", default="240", help="chunk lengths, comma-separated")
    parser.add_argument("--variants", default="int8,fp32")
    cuts = parser.add_mutually_exclusive_group()
    cuts.add_argument("--chunk-at-silence", dest="at_silence", action="store_const", const=True, default=None)
    cuts.add_argument("--exact-cuts", dest="at_silence", action="store_const", const=False)
    parser.add_argument("--builds", default="", help="label=build dir pairs, comma-separated (first: the baseline)")
    parser.add_argument("--models", type=pathlib.Path, default=ROOT / "build" / "bench-models")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--per-chunk", action="store_true",
                        help="print each chunk's time, processor time and memory (builds that log chunk lines)")
    parser.add_argument("--answers", type=pathlib.Path, default=None,
                        help="write each answer (last round) into this directory, to compare builds")
    args = parser.parse_args()
    lengths = [float(x) for x in args.lengths.split(",") if x]
    chunk_lengths = [float(x) for x in args.chunk_seconds.split(",") if x]
    variants = [v for v in args.variants.split(",") if v]
    if args.builds:
        builds = [(pair.split("=", 1)[0], pathlib.Path(pair.split("=", 1)[1]) / "orvella")
                  for pair in args.builds.split(",") if pair]
    else:
        builds = [("this", pathlib.Path(os.environ.get("ORVELLA_BUILD_DIR", ROOT / "build")) / "orvella")]
    for _, binary in builds:
        if not binary.exists():
            raise SystemExit(f"{binary} not found: build the orvella target first")

    ensure_models(args.models, variants)
    files = ensure_audio(args.models / "audio", sorted(lengths))
    results = {}
    for variant in variants:
        for chunk_seconds in chunk_lengths:
            for label, binary in builds:
                results[(label, variant, chunk_seconds)] = measure(binary, args.models, variant, chunk_seconds,
                                                                   args.at_silence, files, args.rounds,
                                                                   args.per_chunk, args.answers)
    print_table(results, builds, variants, sorted(lengths), chunk_lengths)


if __name__ == "__main__":
    main()
