"""A minimal model for the session tests of the inference runtime layer.

add_one.onnx: input "x", float32 of any length [n]; output "y" = x + 1, same shape.
Written to tests/data/runtime/ (next to the model directory, not inside it, so
the model directory holds only the files the server looks for).
"""
import pathlib

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def add_one() -> onnx.ModelProto:
    one = numpy_helper.from_array(np.array([1.0], dtype=np.float32), name="one")
    graph = helper.make_graph(
        [helper.make_node("Add", ["x", "one"], ["y"])],
        "add_one",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n"])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["n"])],
        initializer=[one],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="orvella-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def write(out_dir: pathlib.Path) -> None:
    target = pathlib.Path(out_dir).parent / "runtime"
    target.mkdir(parents=True, exist_ok=True)
    onnx.save(add_one(), str(target / "add_one.onnx"))
