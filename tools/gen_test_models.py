#!/usr/bin/python3
"""Writes the tiny ONNX test models (and vocab.txt) into tests/data/models.

Run with Debian's python3 (python3-onnx, python3-numpy):
    /usr/bin/python3 tools/gen_test_models.py
The output is committed; regenerate only when a model's behaviour changes.
Each module in tools/test_models/ documents the behaviour of its models.
"""
import importlib
import pathlib
import pkgutil
import sys

HERE = pathlib.Path(__file__).resolve().parent
OUT = HERE.parent / "tests" / "data" / "models"


def main() -> None:
    sys.path.insert(0, str(HERE / "test_models"))
    OUT.mkdir(parents=True, exist_ok=True)
    for info in sorted(pkgutil.iter_modules([str(HERE / "test_models")]), key=lambda m: m.name):
        module = importlib.import_module(info.name)
        module.write(OUT)
        print(f"wrote models of {info.name}")


if __name__ == "__main__":
    main()
