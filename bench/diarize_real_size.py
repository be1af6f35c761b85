#!/usr/bin/python3
"""POST /transcribe, /diarize and /inference with networks of the real size: speed and memory.

    bench/diarize_real_size.py [--lengths 600] [--endpoints transcribe,diarize,inference]
                               [--builds before=DIR,after=DIR] [--rounds 1] [--chunk-seconds 60]
                               [--models DIR] [--answers DIR]

Needs what bench/transcribe_real_size.py needs (Debian's python3 with
python3-onnx and python3-numpy, espeak-ng, ffmpeg, the orvella binary in
$ORVELLA_BUILD_DIR, default ./build).

1. Models: the int8 recognizer stand-in of tools/bench_models/tdt_real_size.py
   and the speaker-analysis stand-ins of
   tools/bench_models/diarization_real_size.py (segmentation 1.5 M
   parameters, embeddings 6.6 M), written into DIR/int8 (default
   build/bench-models) unless already there. Never committed.
2. Audio: a dialogue of two espeak-ng voices (`-v en -p 20` and
   `-v en+f3 -p 80`, the voices of the diarization tests) taking turns with
   pauses, about a minute, looped with ffmpeg to each length, 16 kHz mono WAV
   in DIR/audio.
3. For every build (the orvella binary in each DIR; the first is the
   baseline), one fresh server (loopback, its own TMPDIR, --ltm,
   --chunk-seconds N); every length is sent to every endpoint once per round
   (persist_model=true), one request at a time, and measured: wall time, the
   server's processor time for the request (user + system, all its threads;
   less disturbed by other programs on the machine than wall time) and its
   peak resident memory during the request (VmHWM, reset through
   /proc/PID/clear_refs just before).

Medians over the rounds. The table shows, per build, length and endpoint:
wall and processor time, runs per hour (3600 / wall time), peak memory, the
processor time as a ratio to /transcribe's of the same audio and build, and,
for builds after the first, each figure as a ratio to the first build's. The
/diarize and /inference answers of every build are compared with the first
build's, with the timing figures masked ("same answer"). --answers DIR keeps
them.
"""
import argparse
import http.client
import json
import os
import pathlib
import statistics
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "tools" / "bench_models"))
import diarization_real_size  # noqa: E402
import tdt_real_size  # noqa: E402
import transcribe_real_size as real  # noqa: E402

VARIANT = "int8"
VOICES = ("en -p 20", "en+f3 -p 80")
LINES = (
    "Good morning everyone, welcome to the weekly meeting.",
    "Thanks, it is good to be here with all of you.",
    "Let us begin with the first item on the agenda.",
    "I have prepared a short report about the budget.",
    "Great, please go ahead and share it with us.",
    "Spending was lower than planned in the second quarter, mostly because two projects started late.",
    "That is good to hear. What about the hiring plan for the autumn?",
    "We opened three positions, and the first interviews are next week.",
    "Who is on the interview panel this time?",
    "Maria, Tom and I. We will share the notes on Friday.",
    "Perfect. Let us move on to the roadmap, then.",
    "The release is planned for the end of the month, if the tests pass.",
)
# Answer fields that measure time, masked before answers are compared.
TIMING_KEYS = {"analysis_duration_seconds", "runtime", "load_time", "transcription_time", "total_time",
               "total_analysis_time"}


def ensure_models(models: pathlib.Path) -> pathlib.Path:
    root = tdt_real_size.model_dir(models, VARIANT).parent
    if not tdt_real_size.complete(models, VARIANT):
        print(f"writing the recognizer stand-in into {models} ...", flush=True)
        tdt_real_size.write(models, [VARIANT])
    if not diarization_real_size.complete(root):
        print(f"writing the speaker-analysis stand-ins into {root} ...", flush=True)
        diarization_real_size.write(root)
    return root


def ensure_audio(audio_dir: pathlib.Path, lengths) -> dict:
    audio_dir.mkdir(parents=True, exist_ok=True)
    base = audio_dir / "dialogue.wav"
    if not base.exists():
        parts = []
        for i, line in enumerate(LINES):
            raw = audio_dir / f"line-{i}.wav"
            voice = VOICES[i % 2].split()
            real.run(["espeak-ng", "-v", voice[0], *voice[1:], "-w", str(raw), line])
            parts.append(raw)
        # Each turn followed by a pause of 0.6 to 1.0 s.
        inputs, filters = [], []
        for i, part in enumerate(parts):
            inputs += ["-i", str(part)]
            filters.append(f"[{i}:a]aresample=16000,apad=pad_dur={0.6 + (i % 5) / 10:.1f}[a{i}]")
        concat = "".join(f"[a{i}]" for i in range(len(parts))) + f"concat=n={len(parts)}:v=0:a=1[out]"
        real.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *inputs, "-filter_complex",
                  ";".join(filters) + ";" + concat, "-map", "[out]", "-ar", "16000", "-ac", "1", str(base)])
        for part in parts:
            part.unlink()
    files = {}
    for seconds in lengths:
        path = audio_dir / f"dialogue-{seconds:g}s.wav"
        if not path.exists():
            real.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-stream_loop", "-1", "-i", str(base),
                      "-t", f"{seconds:g}", "-ar", "16000", "-ac", "1", str(path)])
        files[seconds] = path
    return files


def post(server, endpoint: str, audio: pathlib.Path) -> dict:
    body, boundary = real.upload_form(audio)
    pid = server.process.pid
    pathlib.Path(f"/proc/{pid}/clear_refs").write_text("5")  # peak RSS := current RSS
    cpu_before = real.cpu_seconds(pid)
    started = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=None)
    connection.request("POST", "/" + endpoint, body, {"Content-Type": f"multipart/form-data; boundary={boundary}"})
    response = connection.getresponse()
    answer = response.read()
    connection.close()
    wall = time.monotonic() - started
    if response.status != 200:
        raise SystemExit(f"/{endpoint}: status {response.status}: {answer[:500]!r}")
    return {"wall": wall, "cpu": real.cpu_seconds(pid) - cpu_before, "peak": real.proc_status(pid, "VmHWM"),
            "answer": answer}


def masked(answer: bytes):
    def strip(value):
        if isinstance(value, dict):
            return {k: strip(v) for k, v in value.items() if k not in TIMING_KEYS}
        if isinstance(value, list):
            return [strip(v) for v in value]
        return value
    return strip(json.loads(answer))


def measure(binary, model_root, chunk_seconds, files, endpoints, rounds, answers) -> dict:
    server = real.Server(binary, model_root, chunk_seconds, None)
    results = {}
    try:
        for seconds, path in files.items():
            for endpoint in endpoints:
                runs = [post(server, endpoint, path) for _ in range(rounds)]
                median = {key: statistics.median(r[key] for r in runs) for key in ("wall", "cpu", "peak")}
                median["answer"] = runs[-1]["answer"]
                results[(seconds, endpoint)] = median
                if answers:
                    answers.mkdir(parents=True, exist_ok=True)
                    (answers / f"{pathlib.Path(binary).parent.name}-{endpoint}-{seconds:g}.json").write_bytes(
                        median["answer"])
                print(f"  {pathlib.Path(binary).parent.name}: /{endpoint}, {seconds:g} s: {median['wall']:.1f} s, "
                      f"CPU {median['cpu']:.1f} s, peak {median['peak'] / 1e6:.0f} MB", flush=True)
    finally:
        server.stop()
    return results


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lengths", default="600", help="seconds of audio, comma-separated")
    parser.add_argument("--endpoints", default="transcribe,diarize,inference")
    parser.add_argument("--chunk-seconds", type=float, default=60)
    parser.add_argument("--builds", default="", help="label=build dir pairs, comma-separated (first: the baseline)")
    parser.add_argument("--models", type=pathlib.Path, default=ROOT / "build" / "bench-models")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--answers", type=pathlib.Path, default=None, help="keep every answer in this directory")
    args = parser.parse_args()
    lengths = [float(x) for x in args.lengths.split(",") if x]
    endpoints = [e for e in args.endpoints.split(",") if e]
    if args.builds:
        builds = [(pair.split("=", 1)[0], pathlib.Path(pair.split("=", 1)[1]).resolve() / "orvella")
                  for pair in args.builds.split(",") if pair]
    else:
        builds = [("this", pathlib.Path(os.environ.get("ORVELLA_BUILD_DIR", ROOT / "build")) / "orvella")]
    for _, binary in builds:
        if not binary.exists():
            raise SystemExit(f"{binary} not found: build the orvella target first")

    model_root = ensure_models(args.models)
    files = ensure_audio(args.models / "audio", sorted(lengths))
    results = {label: measure(binary, model_root, args.chunk_seconds, files, endpoints, args.rounds, args.answers)
               for label, binary in builds}

    first = builds[0][0]
    print()
    print("| build | audio | endpoint | wall | CPU | runs per hour | peak memory | CPU vs /transcribe | "
          f"vs {first} (wall, CPU, peak) | same answer as {first} |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for seconds in sorted(lengths):
        for endpoint in endpoints:
            for label, _ in builds:
                m = results[label][(seconds, endpoint)]
                transcribe = results[label].get((seconds, "transcribe"))
                versus = f"x{m['cpu'] / transcribe['cpu']:.2f}" if transcribe else ""
                b = results[first][(seconds, endpoint)]
                against = "" if label == first else (
                    f"x{m['wall'] / b['wall']:.2f}, x{m['cpu'] / b['cpu']:.2f}, x{m['peak'] / b['peak']:.2f}")
                same = "" if label == first else ("yes" if masked(m["answer"]) == masked(b["answer"]) else "NO")
                print(f"| {label} | {seconds:g} s | /{endpoint} | {m['wall']:.1f} s | {m['cpu']:.1f} s | "
                      f"{3600 / m['wall']:.1f} | {m['peak'] / 1e6:.0f} MB | {versus} | {against} | {same} |")


if __name__ == "__main__":
    main()
