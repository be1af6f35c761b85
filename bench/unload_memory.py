#!/usr/bin/python3
"""Resident memory of a server whose requests do not keep the recognizer
(persist_model=false): at idle, while such a request runs, after its client
left in the middle of the recognition (a failed request, which unloads the
model), after such a request succeeded, and after one that keeps the model.

    bench/unload_memory.py [--models DIR] [--audio WAV] [--chunk-seconds 60]

DIR holds the real-size stand-in networks (bench/transcribe_real_size.py
writes them, default build/bench-models/int8); WAV is a recording of a few
minutes (default build/bench-models/audio/speech-300s.wav). The orvella
binary is taken from $ORVELLA_BUILD_DIR (default ./build). One run; the
server on loopback in a temporary directory of its own.
"""
import argparse
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
import transcribe_real_size as real  # noqa: E402


def resident_mb(pid):
    return real.proc_status(pid, "VmRSS") / 2**20


def post(port, audio, persist_model, leave_when=None):
    """POST /transcribe; with leave_when, closes the connection once that
    callable says so and returns None, else returns the status line."""
    boundary = uuid.uuid4().hex
    body = (f'--{boundary}\r\nContent-Disposition: form-data; name="persist_model"\r\n\r\n'
            f'{"true" if persist_model else "false"}\r\n'
            f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="talk.wav"\r\n'
            'Content-Type: audio/wav\r\n\r\n').encode() + audio + f"\r\n--{boundary}--\r\n".encode()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall((f"POST /transcribe HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary={boundary}\r\n"
               f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body)
    if leave_when:
        while not leave_when():
            time.sleep(0.05)
        s.close()
        return None
    reply = b""
    while chunk := s.recv(65536):
        reply += chunk
    s.close()
    return reply.split(b"\r\n", 1)[0].decode()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--models", default=str(ROOT / "build" / "bench-models" / "int8"))
    parser.add_argument("--audio", default=str(ROOT / "build" / "bench-models" / "audio" / "speech-300s.wav"))
    parser.add_argument("--chunk-seconds", default="60")
    args = parser.parse_args()
    binary = pathlib.Path(os.environ.get("ORVELLA_BUILD_DIR", ROOT / "build")) / "orvella"
    audio = pathlib.Path(args.audio).read_bytes()
    port = real.free_port()
    with tempfile.TemporaryDirectory() as tmp:
        log_path = pathlib.Path(tmp) / "server.log"
        log = lambda: log_path.read_text(errors="replace")
        server = subprocess.Popen(
            [str(binary), "--host", "127.0.0.1", "--port", str(port), "-d", args.models, "--ffmpeg", "/usr/bin/ffmpeg",
             "--chunk-seconds", args.chunk_seconds, "--data-dir", str(pathlib.Path(tmp) / "data")],
            stdout=open(log_path, "w"), stderr=subprocess.STDOUT, cwd=tmp,
            env=dict(os.environ, NO_COLOR="1", TMPDIR=tmp, ORVELLA_LOG="info,orvella::transcriber::engine=debug"))
        try:
            for _ in range(300):
                try:
                    socket.create_connection(("127.0.0.1", port)).close()
                    break
                except OSError:
                    time.sleep(0.1)
            time.sleep(1)
            idle = resident_mb(server.pid)
            # Leave once the second chunk is under way: the model is loaded and recognising.
            post(port, audio, False, leave_when=lambda: "Created chunk 2" in log())
            running = resident_mb(server.pid)
            deadline = time.time() + 120
            while "Unloading model after a failed transcription" not in log() and time.time() < deadline:
                time.sleep(0.1)
            time.sleep(2)
            after_failure = resident_mb(server.pid)
            success = post(port, audio, False)
            after_success = resident_mb(server.pid)
            kept = post(port, audio, True)
            after_kept = resident_mb(server.pid)
        finally:
            server.kill()
            server.wait()
    print(f"idle {idle:.0f} MB; while a persist_model=false request ran {running:.0f} MB; "
          f"after its client left and it unloaded {after_failure:.0f} MB; "
          f"after a persist_model=false success ({success}) {after_success:.0f} MB; "
          f"after a persist_model=true success ({kept}) {after_kept:.0f} MB")


if __name__ == "__main__":
    main()
