#!/usr/bin/env python3
"""Prints one setting of the Dockerfile's last stage (the server image), so
that scripts replaying that stage outside a container engine use exactly
what the image uses.

    dockerfile_runtime.py env|user|workdir|entrypoint|healthcheck DOCKERFILE

env prints KEY=value lines; entrypoint and the healthcheck command print one
argument per line (both must be in JSON form).
"""
import json
import shlex
import sys


def instructions(path):
    """The instructions of the file, continuation lines joined, comments dropped."""
    joined, current = [], ""
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if not current and (not line.strip() or line.lstrip().startswith("#")):
                continue
            if line.endswith("\\"):
                current += line[:-1] + " "
                continue
            joined.append(current + line)
            current = ""
    if current:
        joined.append(current)
    return [tuple(i.strip().split(None, 1)) + ("",) for i in joined]


def last_stage(path):
    stage = []
    for parts in instructions(path):
        keyword, rest = parts[0].upper(), parts[1]
        if keyword == "FROM":
            stage = []
        stage.append((keyword, rest))
    return stage


def main():
    what, path = sys.argv[1], sys.argv[2]
    stage = last_stage(path)
    values = [rest for keyword, rest in stage if keyword == what.upper()]
    if what == "env":
        for rest in values:
            for pair in shlex.split(rest):
                print(pair)
    elif what in ("user", "workdir"):
        print(values[-1] if values else {"user": "root", "workdir": "/"}[what])
    elif what == "entrypoint":
        print("\n".join(json.loads(values[-1])))
    elif what == "healthcheck":
        # HEALTHCHECK [--interval=... ...] CMD ["executable", ...]
        command = values[-1].split("CMD", 1)[1].strip()
        print("\n".join(json.loads(command)))
    else:
        sys.exit(f"unknown setting {what}")


if __name__ == "__main__":
    main()
