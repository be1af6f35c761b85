#!/usr/bin/env python3
"""Jobs on a shared PostgreSQL: throughput with one and with two replicas on
this machine, against the embedded store, and the database's bytes per hour
of audio.

    bench/jobs_replicas.py [--jobs 8] [--seconds 60] [--chunk-seconds 2]

A private PostgreSQL 15 (initdb into a temporary directory, Unix socket only,
run as `postgres` when root; removed at the end) and fresh orvella processes
(from $ORVELLA_BUILD_DIR, default ./build) with the generated test models.
Each setup gets JOBS transcription jobs of SECONDS of 16 kHz mono WAV cut
into CHUNK_SECONDS chunks, submitted round-robin to its replicas at once; the
figure is the wall time until all are finished, jobs per minute, and the
replicas' processor time. Setups: the embedded store (one replica), the
shared database with one replica, with two, and with one again without
waiting for the WAL's flush at each commit (synchronous_commit=off for this
figure only: it shows how much of the difference is the disk). The
database's live data is read right after the submissions (uploads in) and
when all are done (uploads dropped, answers and chunks kept), per hour of
audio.
"""
import argparse
import json
import os
import pathlib
import pwd
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from job_status import post_file, start_server, wav  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
PG_BIN = pathlib.Path("/usr/lib/postgresql/15/bin")


def as_postgres(command):
    return (["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []) + command


class Postgres:
    def __init__(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="orvella-pg-", dir="/tmp"))
        if os.geteuid() == 0:
            account = pwd.getpwnam("postgres")
            os.chown(self.dir, account.pw_uid, account.pw_gid)
        self.data = self.dir / "data"
        subprocess.run(as_postgres([str(PG_BIN / "initdb"), "-D", str(self.data), "-U", "orvella", "-A", "trust",
                                    "--no-locale", "-E", "UTF8"]), check=True, capture_output=True)
        with open(self.data / "postgresql.conf", "a") as conf:
            conf.write(f"listen_addresses = ''\nunix_socket_directories = '{self.dir}'\n")
        subprocess.run(as_postgres([str(PG_BIN / "pg_ctl"), "-D", str(self.data), "-l", str(self.dir / "log"), "-w",
                                    "start"]), check=True, capture_output=True)
        self.count = 0

    def sql(self, database, statement):
        return subprocess.run([str(PG_BIN / "psql"), "-X", "-q", "-A", "-t", "-h", str(self.dir), "-U", "orvella",
                               "-d", database, "-c", statement], check=True, capture_output=True,
                              text=True).stdout.strip()

    def new_database(self):
        self.count += 1
        name = f"bench_{self.count}"
        self.sql("postgres", f"CREATE DATABASE {name}")
        return name

    def url(self, database):
        return f"host={self.dir} user=orvella dbname={database}"

    def close(self):
        subprocess.run(as_postgres([str(PG_BIN / "pg_ctl"), "-D", str(self.data), "-m", "immediate", "stop"]),
                       capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return sum(int(v) for v in fields[11:15]) / ticks  # utime stime cutime cstime


def run_setup(name, binary, work, store_args_list, upload, jobs, chunk_seconds, measure_db):
    replicas = [start_server(binary, work, ["--chunk-seconds", str(chunk_seconds)] + args)
                for args in store_args_list]
    try:
        cpu_before = sum(cpu_seconds(p.pid) for p, _ in replicas)
        started = time.perf_counter()
        ids = [post_file(replicas[i % len(replicas)][1] + "/v1/jobs", upload, {"task": "transcribe"})["id"]
               for i in range(jobs)]
        db_with_uploads = measure_db() if measure_db else None
        base = replicas[0][1]
        for job_id in ids:
            while True:
                record = json.load(urllib.request.urlopen(f"{base}/v1/jobs/{job_id}"))
                if record["status"] not in ("queued", "running"):
                    break
                time.sleep(0.2)
            if record["status"] != "succeeded":
                raise RuntimeError(f"job {job_id} {record['status']}")
        wall = time.perf_counter() - started
        cpu = sum(cpu_seconds(p.pid) for p, _ in replicas) - cpu_before
        db_done = measure_db() if measure_db else None
        return {"name": name, "wall": wall, "cpu": cpu, "per_minute": jobs / wall * 60,
                "db_with_uploads": db_with_uploads, "db_done": db_done}
    finally:
        for process, _ in replicas:
            process.kill()
            process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--chunk-seconds", type=float, default=2)
    args = parser.parse_args()
    binary = pathlib.Path(os.environ.get("ORVELLA_BUILD_DIR", ROOT / "build")) / "orvella"
    work = pathlib.Path(tempfile.mkdtemp(prefix="orvella-bench-replicas-"))
    postgres = Postgres()
    try:
        upload = work / "talk.wav"
        upload_bytes = wav(upload, args.seconds)
        audio_hours = args.jobs * args.seconds / 3600

        results = [run_setup("embedded store, 1 replica", binary, work, [["--data-dir", str(work / "data")]],
                             upload, args.jobs, args.chunk_seconds, None)]
        # The last setup turns off waiting for the WAL's flush at each commit
        # (for this figure only): what is left of the gap is not the disk.
        for count, durable in ((1, True), (2, True), (1, False)):
            database = postgres.new_database()

            def measure(database=database):
                # Live bytes: what the tables hold now (space that deleted
                # uploads leave is reused by later jobs, not returned).
                return int(postgres.sql(database, "SELECT (SELECT coalesce(sum(pg_column_size(t.*)), 0) FROM "
                                                  "orvella_jobs t) + (SELECT coalesce(sum(pg_column_size(c.*)), 0) "
                                                  "FROM orvella_job_chunks c) + (SELECT coalesce(sum(pg_column_size("
                                                  "b.*)), 0) FROM orvella_job_blobs b)"))
            url = postgres.url(database) + ("" if durable else " options='-c synchronous_commit=off'")
            store = [["--jobs-db", url]] * count
            name = f"PostgreSQL, {count} replica{'s' if count > 1 else ''}" + ("" if durable else ", no commit wait")
            results.append(run_setup(name, binary, work, store, upload, args.jobs, args.chunk_seconds, measure))

        print(f"{args.jobs} jobs of {args.seconds} s 16 kHz mono WAV ({upload_bytes} bytes each), "
              f"{args.chunk_seconds} s chunks, {os.cpu_count()} cores")
        base = results[0]["wall"]
        for r in results:
            print(f"  {r['name']:28s} wall {r['wall']:7.1f} s  {r['per_minute']:6.2f} jobs/min  "
                  f"x{base / r['wall']:.2f} of the embedded store  replicas' CPU {r['cpu']:7.1f} s")
        for r in results:
            if r["db_done"] is not None:
                print(f"  {r['name']}: live data {r['db_with_uploads'] / audio_hours / 1e6:.1f} MB per audio hour "
                      f"right after the submissions ({r['db_with_uploads'] / (upload_bytes * args.jobs):.2f} x upload), "
                      f"{r['db_done'] / audio_hours / 1e6:.2f} MB per audio hour when done (uploads dropped)")
    finally:
        postgres.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
