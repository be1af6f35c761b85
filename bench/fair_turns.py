#!/usr/bin/python3
"""A short clip's wait while a long recording is being transcribed.

    bench/fair_turns.py [--long 300] [--clip 2] [--chunk-seconds 60] [--variant int8]
                        [--rounds 1] [--builds before=DIR,after=DIR] [--models DIR]

Uses the real-size stand-in networks and the espeak-ng speech of
bench/transcribe_real_size.py (same models directory, same set-up). For each
build (the orvella binary in each DIR; default: ./build), one fresh server
(--ltm, the chunk length given, its default cuts) and, per round:
  1. the long recording alone: its wall and processor time;
  2. the long recording again, and once its first chunk is under way (one
     second after sending) the clip: the clip's latency, and the long
     recording's wall time with the clip in between (and the server's
     processor time over it, the clip's included).
Medians over the rounds; every figure of a build after the first also as a
ratio to the first build's.
"""
import argparse
import os
import pathlib
import statistics
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "tools" / "bench_models"))
import tdt_real_size  # noqa: E402
import transcribe_real_size as real  # noqa: E402


def one_round(server, long_file, clip_file) -> dict:
    alone = server.transcribe(long_file)
    result = {}

    def send_long():
        result["long"] = server.transcribe(long_file)

    cpu_before = real.cpu_seconds(server.process.pid)
    started = time.monotonic()
    worker = threading.Thread(target=send_long)
    worker.start()
    time.sleep(1.0)
    clip_sent = time.monotonic()
    clip = server.transcribe(clip_file)
    clip_latency = time.monotonic() - clip_sent
    clip_done_at = time.monotonic() - started
    worker.join()
    with_clip_cpu = real.cpu_seconds(server.process.pid) - cpu_before
    return {"alone_wall": alone["wall"], "alone_cpu": alone["cpu"], "clip_latency": clip_latency,
            "clip_before_long": clip_done_at < result["long"]["wall"], "with_clip_wall": result["long"]["wall"],
            "with_clip_cpu": with_clip_cpu, "chunks": alone["chunks"]}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--long", type=float, default=300.0, help="seconds of the long recording")
    parser.add_argument("--clip", type=float, default=2.0, help="seconds of the clip")
    parser.add_argument("--chunk-seconds", type=float, default=60.0)
    parser.add_argument("--variant", default="int8")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--builds", default="")
    parser.add_argument("--models", type=pathlib.Path, default=ROOT / "build" / "bench-models")
    args = parser.parse_args()
    if args.builds:
        builds = [(p.split("=", 1)[0], pathlib.Path(p.split("=", 1)[1]) / "orvella") for p in args.builds.split(",") if p]
    else:
        builds = [("this", pathlib.Path(os.environ.get("ORVELLA_BUILD_DIR", ROOT / "build")) / "orvella")]

    real.ensure_models(args.models, [args.variant])
    files = real.ensure_audio(args.models / "audio", sorted({args.long, args.clip}))
    results = {}
    for label, binary in builds:
        server = real.Server(binary, tdt_real_size.model_dir(args.models, args.variant).parent, args.chunk_seconds, None)
        try:
            runs = [one_round(server, files[args.long], files[args.clip]) for _ in range(args.rounds)]
        finally:
            server.stop()
        for i, r in enumerate(runs, 1):
            print(f"    {label} round {i}: long alone {r['alone_wall']:.1f} s (CPU {r['alone_cpu']:.1f} s); "
                  f"clip {r['clip_latency']:.2f} s; long with the clip {r['with_clip_wall']:.1f} s "
                  f"(CPU {r['with_clip_cpu']:.1f} s)", flush=True)
        m = {k: statistics.median(r[k] for r in runs) for k in ("alone_wall", "alone_cpu", "clip_latency",
                                                                  "with_clip_wall", "with_clip_cpu")}
        m["clip_first"] = all(r["clip_before_long"] for r in runs)
        m["chunks"] = runs[0]["chunks"]
        results[label] = m
        print(f"  {label}: long alone {m['alone_wall']:.1f} s (CPU {m['alone_cpu']:.0f} s, {m['chunks']} chunks); "
              f"clip latency {m['clip_latency']:.1f} s, answered before the long one: {m['clip_first']}; "
              f"long with the clip {m['with_clip_wall']:.1f} s (CPU {m['with_clip_cpu']:.0f} s)", flush=True)
    first = builds[0][0]
    print()
    print(f"| build | clip latency | clip first | long alone | long with the clip |")
    print("|---|---|---|---|---|")
    for label, _ in builds:
        m, b = results[label], results[first]

        def against_first(key):
            return "" if label == first else f" (x{m[key] / b[key]:.3f})"

        print(f"| {label} | {m['clip_latency']:.2f} s{against_first('clip_latency')} | {m['clip_first']} | "
              f"{m['alone_wall']:.1f} s{against_first('alone_wall')}, CPU {m['alone_cpu']:.1f} s"
              f"{against_first('alone_cpu')} | {m['with_clip_wall']:.1f} s{against_first('with_clip_wall')} "
              f"({(m['with_clip_wall'] / m['alone_wall'] - 1) * 100:+.1f}% against alone), "
              f"CPU {m['with_clip_cpu']:.1f} s |")


if __name__ == "__main__":
    main()
