#!/usr/bin/python3
"""Random-weight stand-ins for the two speaker-analysis networks at their real size.

    /usr/bin/python3 tools/bench_models/diarization_real_size.py OUT_DIR [--seed 1]

Writes into OUT_DIR, under the names the server looks for in its model
directory (beside the recognizer's folder):

  segmentation-3.0.onnx                 about 1.5 M parameters, 6 MB
  wespeaker-voxceleb-resnet34-LM.onnx   about 6.6 M parameters, 26 MB

For benchmarks only: never committed, never part of the test run. Speed and
memory depend on the shapes and operators, not on the weight values, so the
weights are random; both networks take any batch size, as the public exports do.

Segmentation (the 10-second-window speech model): "input_values" float32
[batch, 1, samples] -> "logits" float32 [batch, frames, 7] (log-probabilities
of the 7 speaker-set classes, class 0 no speech), frames = 589 for 160000
samples.
  - SincNet front end: instance norm of the waveform, 80 band-pass filters of
    251 taps with stride 10 (fixed sinc filters), |.|, max-pool 3, instance
    norm, leaky ReLU; then twice Conv 5 (80 -> 60, 60 -> 60), max-pool 3,
    instance norm, leaky ReLU;
  - a 4-layer bidirectional LSTM of 128 units per direction;
  - Linear 256 -> 128, leaky ReLU, Linear 128 -> 128, leaky ReLU, Linear
    128 -> 7, log-softmax.
Random weights alone would mark speech anywhere, so the class-0 logit also
gets a term from the frame's power (mean square of the 991 samples the frame
sees, as the test stand-in does): frames with an RMS under 300 are no speech.
The segments therefore follow the pauses of the benchmark's speech, as a
trained model's would, while every layer above still runs at full cost.

Speaker embedding (ResNet34 as exported from WeSpeaker, addressed by the names
its file name selects): "input_features" float32 [batch, frames, 80] ->
"last_hidden_state" float32 [batch, 256].
  - Conv 3x3 (1 -> 32) + ReLU over the [80, frames] plane, then residual
    stages of 3, 4, 6, 3 basic blocks (two Conv 3x3 each, batch norm folded
    into the convolutions) of widths 32, 64, 128, 256, the last three starting
    with stride 2 and a 1x1 projection on the shortcut;
  - statistics pooling: mean and standard deviation over time of the
    256 x 10 features (so padding a segment would change its embedding);
  - Linear 5120 -> 256.
"""
import argparse
import math
import pathlib
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8

SEGMENTATION_FILE = "segmentation-3.0.onnx"
EMBEDDING_FILE = "wespeaker-voxceleb-resnet34-LM.onnx"
FILES = (SEGMENTATION_FILE, EMBEDDING_FILE)

SAMPLE_RATE = 16000
SINC_FILTERS = 80
SINC_TAPS = 251
SINC_STRIDE = 10
CONV_CHANNELS = 60
CONV_KERNEL = 5
POOL = 3
LSTM_UNITS = 128
LSTM_LAYERS = 4
LINEAR_UNITS = 128
CLASSES = 7
# The frame power path: the receptive field and step of the frames.
RECEPTIVE_FIELD = 991
FRAME_STEP = 270
SPEECH_POWER = 300.0 ** 2
SILENCE_WEIGHT = 4.0

MEL_BINS = 80
RESNET_WIDTHS = (32, 64, 128, 256)
RESNET_BLOCKS = (3, 4, 6, 3)
EMBEDDING_SIZE = 256


class Builder:
    """One graph: nodes, initializers, fresh names, random weights."""

    def __init__(self, seed: int):
        self.rng = np.random.default_rng(seed)
        self.nodes = []
        self.initializers = []
        self.count = 0
        self.parameters = 0

    def name(self, hint: str) -> str:
        self.count += 1
        return f"{hint}_{self.count}"

    def node(self, op: str, inputs, hint: str = None, **attrs) -> str:
        out = self.name(hint or op.lower())
        self.nodes.append(helper.make_node(op, list(inputs), [out], **attrs))
        return out

    def const(self, value, dtype=np.float32, hint="const") -> str:
        name = self.name(hint)
        self.initializers.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name=name))
        return name

    def weight(self, shape, fan_in: int, hint: str, gain: float = 1.0) -> str:
        # Uniform with variance gain / fan_in keeps activations in range through the layers.
        limit = math.sqrt(3.0 * gain / fan_in)
        self.parameters += int(np.prod(shape))
        return self.const(self.rng.uniform(-limit, limit, size=shape).astype(np.float32), hint=hint)

    def bias(self, size: int, hint: str) -> str:
        self.parameters += size
        return self.const((self.rng.standard_normal(size) * 0.01).astype(np.float32), hint=hint)


def _model(b: Builder, name: str, inputs, outputs) -> onnx.ModelProto:
    graph = helper.make_graph(b.nodes, name, inputs, outputs, initializer=b.initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="orvella-bench")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    return model


# ----------------------------------------------------------- segmentation ---

def _sinc_filters() -> np.ndarray:
    """Band-pass filters on a mel-spaced grid, as SincNet initialises them."""
    low_hz, min_band = 50.0, 50.0
    mel = np.linspace(2595 * np.log10(1 + low_hz / 700), 2595 * np.log10(1 + (SAMPLE_RATE / 2 - 100) / 700),
                      SINC_FILTERS + 1)
    hz = 700 * (10 ** (mel / 2595) - 1)
    n = (np.arange(SINC_TAPS) - (SINC_TAPS - 1) / 2) / SAMPLE_RATE
    window = np.hamming(SINC_TAPS)
    filters = []
    for low, high in zip(hz[:-1], hz[1:]):
        high = max(high, low + min_band)
        band = 2 * high * np.sinc(2 * high * n) - 2 * low * np.sinc(2 * low * n)
        band *= window
        filters.append(band / np.abs(band).max())
    return np.asarray(filters, dtype=np.float32).reshape(SINC_FILTERS, 1, SINC_TAPS)


def _instance_norm(b: Builder, x: str, channels: int) -> str:
    scale = b.const(np.ones(channels), hint="in_scale")
    shift = b.const(np.zeros(channels), hint="in_shift")
    return b.node("InstanceNormalization", [x, scale, shift], "instance_norm", epsilon=1e-5)


def _pool_norm_act(b: Builder, x: str, channels: int) -> str:
    x = b.node("MaxPool", [x], "pool", kernel_shape=[POOL], strides=[POOL])
    x = _instance_norm(b, x, channels)
    return b.node("LeakyRelu", [x], "leaky", alpha=0.01)


def _lstm_layer(b: Builder, x: str, inputs: int) -> str:
    """x [frames, batch, inputs] -> [frames, batch, 2 * units]."""
    units = LSTM_UNITS
    w = b.weight((2, 4 * units, inputs), units, "lstm_w")
    r = b.weight((2, 4 * units, units), units, "lstm_r")
    bias = b.weight((2, 8 * units), units, "lstm_b")
    y = b.node("LSTM", [x, w, r, bias], "lstm", direction="bidirectional", hidden_size=units)
    y = b.node("Transpose", [y], "lstm_t", perm=[0, 2, 1, 3])  # [frames, batch, 2, units]
    return b.node("Reshape", [y, b.const([0, 0, -1], np.int64)], "lstm_flat")


def _linear(b: Builder, x: str, inputs: int, outputs: int, hint: str) -> str:
    w = b.weight((inputs, outputs), inputs, hint + "_w")
    return b.node("Add", [b.node("MatMul", [x, w], hint), b.bias(outputs, hint + "_b")], hint + "_biased")


def segmentation(seed: int) -> onnx.ModelProto:
    b = Builder(seed)
    x = _instance_norm(b, "input_values", 1)
    b.parameters += SINC_FILTERS * 2  # SincNet learns two cut-off frequencies per filter
    x = b.node("Conv", [x, b.const(_sinc_filters(), hint="sinc")], "sinc", kernel_shape=[SINC_TAPS],
               strides=[SINC_STRIDE])
    x = b.node("Abs", [x], "sinc_abs")
    x = _pool_norm_act(b, x, SINC_FILTERS)
    channels = SINC_FILTERS
    for _ in range(2):
        w = b.weight((CONV_CHANNELS, channels, CONV_KERNEL), channels * CONV_KERNEL, "conv_w", gain=2.0)
        x = b.node("Conv", [x, w, b.bias(CONV_CHANNELS, "conv_b")], "conv", kernel_shape=[CONV_KERNEL])
        x = _pool_norm_act(b, x, CONV_CHANNELS)
        channels = CONV_CHANNELS
    x = b.node("Transpose", [x], "frames_first", perm=[2, 0, 1])  # [frames, batch, 60]
    inputs = channels
    for _ in range(LSTM_LAYERS):
        x = _lstm_layer(b, x, inputs)
        inputs = 2 * LSTM_UNITS
    x = b.node("Transpose", [x], "batch_first", perm=[1, 0, 2])  # [batch, frames, 256]
    x = b.node("LeakyRelu", [_linear(b, x, inputs, LINEAR_UNITS, "linear1")], "leaky", alpha=0.01)
    x = b.node("LeakyRelu", [_linear(b, x, LINEAR_UNITS, LINEAR_UNITS, "linear2")], "leaky", alpha=0.01)
    logits = _linear(b, x, LINEAR_UNITS, CLASSES, "classifier")

    # No speech where the frame is quiet: SILENCE_WEIGHT * log(SPEECH_POWER / power) on class 0.
    squares = b.node("Mul", ["input_values", "input_values"], "squares")
    kernel = b.const(np.full((1, 1, RECEPTIVE_FIELD), 1.0 / RECEPTIVE_FIELD), hint="power_kernel")
    power = b.node("Conv", [squares, kernel], "power", kernel_shape=[RECEPTIVE_FIELD], strides=[FRAME_STEP])
    power = b.node("Transpose", [power], "power_frames", perm=[0, 2, 1])  # [batch, frames, 1]
    log_power = b.node("Log", [b.node("Add", [power, b.const([1.0])], "power1")], "log_power")
    quiet = b.node("Sub", [b.const([math.log(SPEECH_POWER)]), log_power], "quiet")
    quiet = b.node("Mul", [quiet, b.const([SILENCE_WEIGHT])], "quiet_weighted")
    one_hot = b.const(np.eye(1, CLASSES).reshape(1, 1, CLASSES), hint="class0")
    logits = b.node("Add", [logits, b.node("Mul", [quiet, one_hot], "silence_term")], "with_silence")
    b.nodes.append(helper.make_node("LogSoftmax", [logits], ["logits"], axis=-1))
    model = _model(b, "segmentation",
                   [helper.make_tensor_value_info("input_values", TensorProto.FLOAT, ["batch", 1, "samples"])],
                   [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", "frames", CLASSES])])
    return model, b.parameters


# ------------------------------------------------------------- embedding ---

def _conv2d(b: Builder, x: str, inputs: int, outputs: int, kernel: int, stride: int, hint: str) -> str:
    w = b.weight((outputs, inputs, kernel, kernel), inputs * kernel * kernel, hint + "_w", gain=2.0)
    pad = kernel // 2
    return b.node("Conv", [x, w, b.bias(outputs, hint + "_b")], hint, kernel_shape=[kernel, kernel],
                  strides=[stride, stride], pads=[pad, pad, pad, pad])


def _basic_block(b: Builder, x: str, inputs: int, width: int, stride: int) -> str:
    y = b.node("Relu", [_conv2d(b, x, inputs, width, 3, stride, "block_conv1")], "block_relu")
    y = _conv2d(b, y, width, width, 3, 1, "block_conv2")
    # Halve the residual branch so the sum keeps its scale over 16 blocks.
    y = b.node("Mul", [y, b.const([0.5])], "block_scaled")
    shortcut = x if stride == 1 and inputs == width else _conv2d(b, x, inputs, width, 1, stride, "shortcut")
    return b.node("Relu", [b.node("Add", [y, shortcut], "block_sum")], "block_out")


def embedding(seed: int) -> onnx.ModelProto:
    b = Builder(seed)
    x = b.node("Transpose", ["input_features"], "bins_first", perm=[0, 2, 1])  # [batch, 80, frames]
    x = b.node("Unsqueeze", [x, b.const([1], np.int64)], "plane")  # [batch, 1, 80, frames]
    x = b.node("Relu", [_conv2d(b, x, 1, RESNET_WIDTHS[0], 3, 1, "stem")], "stem_relu")
    inputs = RESNET_WIDTHS[0]
    for stage, (width, blocks) in enumerate(zip(RESNET_WIDTHS, RESNET_BLOCKS)):
        for block in range(blocks):
            stride = 2 if stage > 0 and block == 0 else 1
            x = _basic_block(b, x, inputs, width, stride)
            inputs = width
    # [batch, 256, 10, frames / 8] -> [batch, 2560, frames / 8]
    x = b.node("Reshape", [x, b.const([0, inputs * (MEL_BINS // 8), -1], np.int64)], "stack_bins")
    mean = b.node("ReduceMean", [x], "mean", axes=[2], keepdims=1)
    centred = b.node("Sub", [x, mean], "centred")
    variance = b.node("ReduceMean", [b.node("Mul", [centred, centred], "squares")], "variance", axes=[2], keepdims=0)
    std = b.node("Sqrt", [b.node("Add", [variance, b.const([1e-7])], "variance_floor")], "std")
    mean = b.node("Squeeze", [mean, b.const([2], np.int64)], "mean_flat")
    stats = b.node("Concat", [mean, std], "stats", axis=1)  # [batch, 5120]
    pooled = 2 * inputs * (MEL_BINS // 8)
    w = b.weight((pooled, EMBEDDING_SIZE), pooled, "embedding_w")
    out = b.node("MatMul", [stats, w], "embedding")
    b.nodes.append(helper.make_node("Add", [out, b.bias(EMBEDDING_SIZE, "embedding_b")], ["last_hidden_state"]))
    model = _model(b, "speaker_embedding",
                   [helper.make_tensor_value_info("input_features", TensorProto.FLOAT, ["batch", "frames", MEL_BINS])],
                   [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", EMBEDDING_SIZE])])
    return model, b.parameters


def write(out_dir, seed: int = 1) -> None:
    out_dir = pathlib.Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    for build, file_name, offset in ((segmentation, SEGMENTATION_FILE, 0), (embedding, EMBEDDING_FILE, 1)):
        model, parameters = build(seed + offset)
        onnx.save(model, str(out_dir / file_name))
        print(f"{file_name}: {parameters / 1e6:.2f} M parameters", file=sys.stderr, flush=True)


def complete(out_dir) -> bool:
    return all((pathlib.Path(out_dir) / name).is_file() for name in FILES)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir", type=pathlib.Path)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    write(args.out_dir, args.seed)


if __name__ == "__main__":
    main()
