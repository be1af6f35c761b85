#!/usr/bin/python3
"""Random-weight stand-ins for the TDT recognizer at Parakeet TDT 0.6B's size.

    /usr/bin/python3 tools/bench_models/tdt_real_size.py OUT_DIR [--variants fp32,int8] [--seed 1]

Writes, for each variant, a model directory the server opens as it is:

  OUT_DIR/fp32/parakeet-tdt-0.6b-v3-onnx/
    vocab.txt                        8193 tokens, the blank "<blk>" last (id 8192)
    encoder-model.onnx (+ .data)     609 M parameters, 2.4 GB of weights
    decoder_joint-model.onnx (+ .data)
  OUT_DIR/int8/parakeet-tdt-0.6b-v3-onnx/
    vocab.txt
    encoder-model.int8.onnx (+ .data)
    decoder_joint-model.int8.onnx (+ .data)

The weights sit in external data files beside each graph. These files are
for benchmarks only: they are large, never committed and never part of the
test run. Speed and memory do not depend on the weight values, only on the
shapes and operators, so the weights are random (the same for both variants:
every fp32 weight matrix is an int8 matrix times one scale, so the int8
variant holds exactly the quantized fp32 weights).

Encoder (FastConformer, as exported: "audio_signal" [1, 128, T] float,
"length" [1] int64 -> "outputs" [1, 1024, T'] float, "encoded_lengths" [1]
int64, T' = ceil(T / 8)):
  - subsampling: Conv 3x3 stride 2 (1 -> 256 channels) + ReLU, then twice a
    depthwise Conv 3x3 stride 2 + pointwise Conv 1x1 (256 -> 256) + ReLU,
    then a Linear 256 * 16 -> 1024;
  - relative sinusoidal positions for the offsets T'-1 .. -(T'-1), computed in
    the graph for any length;
  - 24 conformer blocks of d_model 1024: half-step feed-forward (LayerNorm,
    1024 -> 4096, SiLU, 4096 -> 1024); 8-head self-attention with the
    relative-position term (q, k, v, position and output projections, the
    two position biases, scores q.k + rel_shift(q.p) over all T' x T' pairs);
    convolution module (LayerNorm, pointwise 1024 -> 2048, GLU, depthwise
    Conv kernel 9, SiLU, pointwise 1024 -> 1024); second half-step
    feed-forward; LayerNorm.
Decoder-joint (the tensor names and shapes the server feeds: "encoder_outputs"
[1, 1024, 1], "targets" [1, 1] int32, "target_length" [1] int32,
"input_states_1/2" [2, 1, 640] -> "outputs" [1, 1, 1, 8198], "output_states_1/2"
[2, 1, 640]): embedding 8193 x 640, a 2-layer LSTM of 640 units, the joint
(encoder 1024 -> 640, prediction 640 -> 640, ReLU, 640 -> 8193 tokens + 5
durations). The output biases favour the blank and durations 1..4, so the
greedy search emits tokens at about the rate of speech (some 2.5 per second
on the benchmark's espeak-ng audio) and skips frames as on speech.

int8 variant: every MatMul with a weight matrix becomes the form ONNX
Runtime's dynamic quantization writes (and fuses into its integer kernels):
DynamicQuantizeLinear of the activations, MatMulInteger with the int8 weights,
Cast to float, Mul by activation scale x weight scale, then the bias Add.
Convolutions, the LSTM and the embedding stay in float, as there.
"""
import argparse
import math
import pathlib
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, mapping, numpy_helper

MODEL_DIR_NAME = "parakeet-tdt-0.6b-v3-onnx"
OPSET = 17
IR_VERSION = 8

MEL_BINS = 128
SUB_CHANNELS = 256
D_MODEL = 1024
FF_DIM = 4096
HEADS = 8
HEAD_DIM = D_MODEL // HEADS
CONV_KERNEL = 9
BLOCKS = 24
PRED_UNITS = 640
PRED_LAYERS = 2
JOINT_UNITS = 640
VOCAB_SIZE = 8193  # blank included, last
DURATIONS = 5

# Output biases of the stand-in joint (see emission_rates()).
BLANK_BIAS = 3.2
DURATION_BIAS = [-4.0, 0.0, 0.6, 0.6, 0.3]

VARIANTS = ("fp32", "int8")
ENCODER_FILE = {"fp32": "encoder-model.onnx", "int8": "encoder-model.int8.onnx"}
JOINT_FILE = {"fp32": "decoder_joint-model.onnx", "int8": "decoder_joint-model.int8.onnx"}


class ExternalData:
    """Appends tensors to one external data file and makes their references."""

    ALIGN = 4096

    def __init__(self, path: pathlib.Path):
        self.path = path
        self.file = open(path, "wb")
        self.offset = 0

    def tensor(self, name: str, array: np.ndarray) -> onnx.TensorProto:
        array = np.ascontiguousarray(array)
        pad = (-self.offset) % self.ALIGN
        if pad:
            self.file.write(b"\0" * pad)
            self.offset += pad
        raw = array.tobytes()
        self.file.write(raw)
        proto = onnx.TensorProto()
        proto.name = name
        proto.data_type = mapping.NP_TYPE_TO_TENSOR_TYPE[array.dtype]
        proto.dims.extend(array.shape)
        proto.data_location = onnx.TensorProto.EXTERNAL
        for key, value in (("location", self.path.name), ("offset", str(self.offset)), ("length", str(len(raw)))):
            entry = proto.external_data.add()
            entry.key = key
            entry.value = value
        self.offset += len(raw)
        return proto

    def close(self):
        self.file.close()


class Builder:
    """One graph for one variant: nodes, initializers, fresh names."""

    def __init__(self, variant: str, data: ExternalData):
        self.variant = variant
        self.data = data
        self.nodes = []
        self.initializers = []
        self.count = 0

    def name(self, hint: str) -> str:
        self.count += 1
        return f"{hint}_{self.count}"

    def node(self, op: str, inputs, hint: str = None, outputs: int = 1, **attrs):
        names = [self.name(hint or op.lower()) for _ in range(outputs)]
        self.nodes.append(helper.make_node(op, list(inputs), names, **attrs))
        return names[0] if outputs == 1 else names

    def const(self, value, dtype, hint="const") -> str:
        name = self.name(hint)
        self.initializers.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name=name))
        return name

    def weight(self, array: np.ndarray, hint: str) -> str:
        name = self.name(hint)
        if array.size >= 1024:
            self.initializers.append(self.data.tensor(name, array))
        else:
            self.initializers.append(numpy_helper.from_array(array, name=name))
        return name

    def linear(self, x: str, quantized: "QuantizedWeight", bias: np.ndarray = None, hint="linear") -> str:
        """x @ W (+ bias), in the variant's form."""
        if self.variant == "fp32":
            w = self.weight(quantized.float32(), hint + "_w")
            y = self.node("MatMul", [x, w], hint)
        else:
            w = self.weight(quantized.q, hint + "_wq")
            w_scale = self.const(quantized.scale, np.float32, hint + "_w_scale")
            w_zero = self.const(0, np.int8, hint + "_w_zero")
            xq, x_scale, x_zero = self.node("DynamicQuantizeLinear", [x], hint + "_xq", outputs=3)
            acc = self.node("MatMulInteger", [xq, w, x_zero, w_zero], hint + "_acc")
            acc_f = self.node("Cast", [acc], hint + "_accf", to=TensorProto.FLOAT)
            scale = self.node("Mul", [x_scale, w_scale], hint + "_scale")
            y = self.node("Mul", [acc_f, scale], hint)
        if bias is not None:
            y = self.node("Add", [y, self.weight(bias, hint + "_b")], hint + "_biased")
        return y


class QuantizedWeight:
    """A weight matrix as int8 values and one scale; float32() is q * scale."""

    def __init__(self, q: np.ndarray, scale: float):
        self.q = q
        self.scale = np.float32(scale)

    def float32(self) -> np.ndarray:
        return self.q.astype(np.float32) * self.scale


class Weights:
    """Random weights, drawn once and shared by both variants."""

    def __init__(self, seed: int):
        self.rng = np.random.default_rng(seed)

    def matrix(self, rows: int, cols: int, fan_in: int = None) -> QuantizedWeight:
        # Uniform int8 values times a scale: variance 1 / fan_in.
        limit = math.sqrt(3.0 / (fan_in or rows))
        q = self.rng.integers(-127, 128, size=(rows, cols), dtype=np.int8)
        return QuantizedWeight(q, limit / 127.0)

    def array(self, shape, fan_in: int) -> np.ndarray:
        limit = math.sqrt(3.0 / fan_in)
        return self.rng.uniform(-limit, limit, size=shape).astype(np.float32)

    def small(self, shape, scale=0.02) -> np.ndarray:
        return (self.rng.standard_normal(size=shape) * scale).astype(np.float32)


# ---------------------------------------------------------------- encoder ---

def _layer_norm(b: Builder, w: Weights, x: str, dim: int) -> str:
    gamma = b.weight(1.0 + w.small((dim,)), "ln_gamma")
    beta = b.weight(w.small((dim,)), "ln_beta")
    return b.node("LayerNormalization", [x, gamma, beta], "ln", axis=-1, epsilon=1e-5)


def _silu(b: Builder, x: str) -> str:
    return b.node("Mul", [x, b.node("Sigmoid", [x])], "silu")


def _feed_forward(b: Builder, w: Weights, x: str, half: str) -> str:
    y = _layer_norm(b, w, x, D_MODEL)
    y = b.linear(y, w.matrix(D_MODEL, FF_DIM), w.small((FF_DIM,)), "ff_in")
    y = _silu(b, y)
    y = b.linear(y, w.matrix(FF_DIM, D_MODEL), w.small((D_MODEL,)), "ff_out")
    return b.node("Add", [x, b.node("Mul", [y, half])], "ff_residual")


def _heads(b: Builder, x: str, heads_shape: str) -> str:
    """[1, T, 1024] -> [1, T, 8, 128]."""
    return b.node("Reshape", [x, heads_shape], "heads")


def _self_attention(b: Builder, w: Weights, x: str, pos: str, c: dict) -> str:
    y = _layer_norm(b, w, x, D_MODEL)
    q = _heads(b, b.linear(y, w.matrix(D_MODEL, D_MODEL), w.small((D_MODEL,)), "q"), c["heads_shape"])
    k = _heads(b, b.linear(y, w.matrix(D_MODEL, D_MODEL), w.small((D_MODEL,)), "k"), c["heads_shape"])
    v = _heads(b, b.linear(y, w.matrix(D_MODEL, D_MODEL), w.small((D_MODEL,)), "v"), c["heads_shape"])
    p = _heads(b, b.linear(pos, w.matrix(D_MODEL, D_MODEL), None, "pos"), c["heads_shape"])
    q_u = b.node("Transpose", [b.node("Add", [q, b.weight(w.small((HEADS, HEAD_DIM)), "pos_bias_u")])],
                 "q_u", perm=[0, 2, 1, 3])
    q_v = b.node("Transpose", [b.node("Add", [q, b.weight(w.small((HEADS, HEAD_DIM)), "pos_bias_v")])],
                 "q_v", perm=[0, 2, 1, 3])
    k_t = b.node("Transpose", [k], "k_t", perm=[0, 2, 3, 1])  # [1, 8, 128, T]
    p_t = b.node("Transpose", [p], "p_t", perm=[0, 2, 3, 1])  # [1, 8, 128, 2T-1]
    v_h = b.node("Transpose", [v], "v_h", perm=[0, 2, 1, 3])  # [1, 8, T, 128]
    ac = b.node("MatMul", [q_u, k_t], "matrix_ac")  # [1, 8, T, T]
    bd = b.node("MatMul", [q_v, p_t], "matrix_bd")  # [1, 8, T, 2T-1]
    # rel_shift: pad one column on the left, view as [2T, T], drop the first
    # row, view as [T, 2T-1], keep the first T columns.
    bd = b.node("Pad", [bd, c["shift_pads"]], "bd_pad")
    bd = b.node("Reshape", [bd, c["shift_rows"]], "bd_rows")
    bd = b.node("Slice", [bd, c["one_1"], c["max_1"], c["two_1"]], "bd_drop")
    bd = b.node("Reshape", [bd, c["shift_back"]], "bd_back")
    bd = b.node("Slice", [bd, c["zero_1"], c["frames_1"], c["three_1"]], "bd_keep")
    scores = b.node("Mul", [b.node("Add", [ac, bd]), c["score_scale"]], "scores")
    attention = b.node("Softmax", [scores], "attention", axis=-1)
    out = b.node("MatMul", [attention, v_h], "context")  # [1, 8, T, 128]
    out = b.node("Transpose", [out], "context_t", perm=[0, 2, 1, 3])
    out = b.node("Reshape", [out, c["model_shape"]], "context_flat")
    out = b.linear(out, w.matrix(D_MODEL, D_MODEL), w.small((D_MODEL,)), "attn_out")
    return b.node("Add", [x, out], "attn_residual")


def _conv_module(b: Builder, w: Weights, x: str, c: dict) -> str:
    y = _layer_norm(b, w, x, D_MODEL)
    y = b.linear(y, w.matrix(D_MODEL, 2 * D_MODEL), w.small((2 * D_MODEL,)), "pointwise_1")
    a, gate = b.node("Split", [y, c["glu_split"]], "glu_split", outputs=2, axis=-1)
    y = b.node("Mul", [a, b.node("Sigmoid", [gate])], "glu")
    y = b.node("Transpose", [y], "conv_in", perm=[0, 2, 1])  # [1, 1024, T]
    kernel = b.weight(w.array((D_MODEL, 1, CONV_KERNEL), CONV_KERNEL), "depthwise_w")
    bias = b.weight(w.small((D_MODEL,)), "depthwise_b")  # batch norm folded in
    y = b.node("Conv", [y, kernel, bias], "depthwise", group=D_MODEL, kernel_shape=[CONV_KERNEL],
               pads=[CONV_KERNEL // 2, CONV_KERNEL // 2])
    y = _silu(b, y)
    y = b.node("Transpose", [y], "conv_out", perm=[0, 2, 1])
    y = b.linear(y, w.matrix(D_MODEL, D_MODEL), w.small((D_MODEL,)), "pointwise_2")
    return b.node("Add", [x, y], "conv_residual")


def _subsampling(b: Builder, w: Weights, c: dict) -> str:
    x = b.node("Transpose", ["audio_signal"], "features_t", perm=[0, 2, 1])  # [1, T, 128]
    x = b.node("Unsqueeze", [x, c["one_1"]], "features_4d")  # [1, 1, T, 128]
    conv = dict(kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])
    x = b.node("Conv", [x, b.weight(w.array((SUB_CHANNELS, 1, 3, 3), 9), "sub_conv_w"),
                        b.weight(w.small((SUB_CHANNELS,)), "sub_conv_b")], "sub_conv", **conv)
    x = b.node("Relu", [x])
    for _ in range(2):
        x = b.node("Conv", [x, b.weight(w.array((SUB_CHANNELS, 1, 3, 3), 9), "sub_dw_w"),
                            b.weight(w.small((SUB_CHANNELS,)), "sub_dw_b")], "sub_dw", group=SUB_CHANNELS, **conv)
        x = b.node("Conv", [x, b.weight(w.array((SUB_CHANNELS, SUB_CHANNELS, 1, 1), SUB_CHANNELS), "sub_pw_w"),
                            b.weight(w.small((SUB_CHANNELS,)), "sub_pw_b")], "sub_pw", kernel_shape=[1, 1])
        x = b.node("Relu", [x])
    # [1, 256, T', 16] -> [1, T', 256 * 16]
    x = b.node("Transpose", [x], "sub_t", perm=[0, 2, 1, 3])
    x = b.node("Reshape", [x, c["sub_flat"]], "sub_flat")
    freq = MEL_BINS // 8
    return b.linear(x, w.matrix(SUB_CHANNELS * freq, D_MODEL), w.small((D_MODEL,)), "sub_out")


def _positions(b: Builder, x: str, c: dict) -> str:
    """Sinusoidal embeddings of the offsets T'-1 .. -(T'-1): [1, 2T'-1, 1024]."""
    frames = b.node("Cast", [c["frames_0"]], "frames_f", to=TensorProto.FLOAT)
    start = b.node("Sub", [frames, c["one_f"]], "pos_start")
    limit = b.node("Neg", [frames], "pos_limit")
    offsets = b.node("Range", [start, limit, c["minus_one_f"]], "offsets")
    offsets = b.node("Unsqueeze", [offsets, c["one_1"]], "offsets_col")
    inv_freq = 1.0 / (10000.0 ** (np.arange(0, D_MODEL, 2, dtype=np.float32) / D_MODEL))
    angles = b.node("Mul", [offsets, b.const(inv_freq[None, :], np.float32, "inv_freq")], "angles")
    sin = b.node("Unsqueeze", [b.node("Sin", [angles]), c["two_1"]], "sin")
    cos = b.node("Unsqueeze", [b.node("Cos", [angles]), c["two_1"]], "cos")
    pe = b.node("Concat", [sin, cos], "pe_pairs", axis=2)
    return b.node("Reshape", [pe, c["model_shape"]], "pos_emb")


def _encoder_constants(b: Builder) -> dict:
    c = {
        "zero_1": b.const([0], np.int64, "zero_1"),
        "one_1": b.const([1], np.int64, "one_1"),
        "two_1": b.const([2], np.int64, "two_1"),
        "three_1": b.const([3], np.int64, "three_1"),
        "max_1": b.const([np.iinfo(np.int64).max], np.int64, "max_1"),
        "one_f": b.const(1.0, np.float32, "one_f"),
        "minus_one_f": b.const(-1.0, np.float32, "minus_one_f"),
        "half": b.const(0.5, np.float32, "half"),
        "score_scale": b.const(1.0 / math.sqrt(HEAD_DIM), np.float32, "score_scale"),
        "heads_shape": b.const([1, -1, HEADS, HEAD_DIM], np.int64, "heads_shape"),
        "model_shape": b.const([1, -1, D_MODEL], np.int64, "model_shape"),
        "sub_flat": b.const([1, -1, SUB_CHANNELS * (MEL_BINS // 8)], np.int64, "sub_flat"),
        "glu_split": b.const([D_MODEL, D_MODEL], np.int64, "glu_split"),
        "shift_pads": b.const([0, 0, 0, 1, 0, 0, 0, 0], np.int64, "shift_pads"),
    }
    return c


def _length_after_subsampling(b: Builder) -> str:
    length = "length"
    for _ in range(3):
        # (L + 2 * 1 - 3) / 2 + 1, as each stride-2 convolution
        length = b.node("Add", [b.node("Div", [b.node("Sub", [length, b.const([1], np.int64, "one")]),
                                               b.const([2], np.int64, "two")]),
                                b.const([1], np.int64, "one")], "sub_length")
    return length


def encoder(variant: str, weights: Weights, data: ExternalData) -> onnx.ModelProto:
    b = Builder(variant, data)
    c = _encoder_constants(b)
    x = _subsampling(b, weights, c)
    # T' as a 1-D tensor and a scalar, and the shapes of rel_shift.
    frames_1 = b.node("Slice", [b.node("Shape", [x]), c["one_1"], c["two_1"]], "frames_1")
    c["frames_1"] = frames_1
    c["frames_0"] = b.node("Squeeze", [frames_1], "frames_0")
    c["shift_rows"] = b.node("Concat", [b.const([1, HEADS, -1], np.int64, "rows_head"), frames_1], "shift_rows", axis=0)
    c["shift_back"] = b.node("Concat", [b.const([1, HEADS], np.int64, "back_head"), frames_1,
                                        b.const([-1], np.int64, "minus_one")], "shift_back", axis=0)
    pos = _positions(b, x, c)
    for block in range(BLOCKS):
        x = _feed_forward(b, weights, x, c["half"])
        x = _self_attention(b, weights, x, pos, c)
        x = _conv_module(b, weights, x, c)
        x = _feed_forward(b, weights, x, c["half"])
        x = _layer_norm(b, weights, x, D_MODEL)
        print(f"  encoder block {block + 1}/{BLOCKS}", file=sys.stderr, flush=True)
    b.nodes.append(helper.make_node("Transpose", [x], ["outputs"], perm=[0, 2, 1]))
    b.nodes.append(helper.make_node("Identity", [_length_after_subsampling(b)], ["encoded_lengths"]))
    graph = helper.make_graph(
        b.nodes, f"tdt_real_size_encoder_{variant}",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, [1, MEL_BINS, "T"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, [1])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, D_MODEL, "frames"]),
         helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, [1])],
        initializer=b.initializers)
    return _model(graph)


# ---------------------------------------------------------- decoder-joint ---

def _joint_output_bias() -> np.ndarray:
    bias = np.zeros(VOCAB_SIZE + DURATIONS, dtype=np.float32)
    bias[VOCAB_SIZE - 1] = BLANK_BIAS
    bias[VOCAB_SIZE:] = DURATION_BIAS
    return bias


def decoder_joint(variant: str, weights: Weights, data: ExternalData) -> onnx.ModelProto:
    b = Builder(variant, data)
    zero_1 = b.const([0], np.int64, "zero_1")
    one_1 = b.const([1], np.int64, "one_1")
    two_1 = b.const([2], np.int64, "two_1")
    embedding = b.weight(weights.array((VOCAB_SIZE, PRED_UNITS), PRED_UNITS), "embedding")
    x = b.node("Gather", [embedding, "targets"], "embedded", axis=0)  # [1, 1, 640]: batch 1, one step
    hs, cs = [], []
    for layer in range(PRED_LAYERS):
        start, end = (zero_1, one_1) if layer == 0 else (one_1, two_1)
        h0 = b.node("Slice", ["input_states_1", start, end, zero_1], "h0")
        c0 = b.node("Slice", ["input_states_2", start, end, zero_1], "c0")
        w = b.weight(weights.array((1, 4 * PRED_UNITS, PRED_UNITS), PRED_UNITS), "lstm_w")
        r = b.weight(weights.array((1, 4 * PRED_UNITS, PRED_UNITS), PRED_UNITS), "lstm_r")
        bias = b.weight(weights.small((1, 8 * PRED_UNITS)), "lstm_b")
        y, h, c = b.node("LSTM", [x, w, r, bias, "", h0, c0], "lstm", outputs=3, hidden_size=PRED_UNITS)
        x = b.node("Squeeze", [y, one_1], "lstm_out")  # [1, 1, 640]
        hs.append(h)
        cs.append(c)
    b.nodes.append(helper.make_node("Concat", hs, ["output_states_1"], axis=0))
    b.nodes.append(helper.make_node("Concat", cs, ["output_states_2"], axis=0))
    frame = b.node("Transpose", ["encoder_outputs"], "frame", perm=[0, 2, 1])  # [1, 1, 1024]
    f = b.linear(frame, weights.matrix(D_MODEL, JOINT_UNITS), weights.small((JOINT_UNITS,)), "joint_enc")
    g = b.linear(x, weights.matrix(PRED_UNITS, JOINT_UNITS), weights.small((JOINT_UNITS,)), "joint_pred")
    z = b.node("Relu", [b.node("Add", [f, g])], "joint_hidden")
    scores = b.linear(z, weights.matrix(JOINT_UNITS, VOCAB_SIZE + DURATIONS), _joint_output_bias(), "joint_out")
    b.nodes.append(helper.make_node("Unsqueeze", [scores, one_1], ["outputs"]))  # [1, 1, 1, 8198]
    graph = helper.make_graph(
        b.nodes, f"tdt_real_size_decoder_joint_{variant}",
        [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, [1, D_MODEL, 1]),
         helper.make_tensor_value_info("targets", TensorProto.INT32, [1, 1]),
         helper.make_tensor_value_info("target_length", TensorProto.INT32, [1]),
         helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, [PRED_LAYERS, 1, PRED_UNITS]),
         helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, [PRED_LAYERS, 1, PRED_UNITS])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, 1, 1, VOCAB_SIZE + DURATIONS]),
         helper.make_tensor_value_info("output_states_1", TensorProto.FLOAT, [PRED_LAYERS, 1, PRED_UNITS]),
         helper.make_tensor_value_info("output_states_2", TensorProto.FLOAT, [PRED_LAYERS, 1, PRED_UNITS])],
        initializer=b.initializers)
    return _model(graph)


# ------------------------------------------------------------------ files ---

def _model(graph: onnx.GraphProto) -> onnx.ModelProto:
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="orvella-bench")
    model.ir_version = IR_VERSION
    return model


def vocab_text() -> str:
    # Word starts and word pieces; only the count and the blank's place matter.
    lines = ["<unk> 0"]
    for index in range(1, VOCAB_SIZE - 1):
        lines.append(f"\u2581w{index} {index}" if index % 3 else f"p{index} {index}")
    lines.append(f"<blk> {VOCAB_SIZE - 1}")
    return "\n".join(lines) + "\n"


def _write_network(build, variant: str, weights_seed: int, model_dir: pathlib.Path, file_name: str) -> None:
    data = ExternalData(model_dir / (file_name + ".data"))
    try:
        model = build(variant, Weights(weights_seed), data)
    finally:
        data.close()
    onnx.save(model, str(model_dir / file_name))
    onnx.checker.check_model(str(model_dir / file_name))


def model_dir(out_dir: pathlib.Path, variant: str) -> pathlib.Path:
    return pathlib.Path(out_dir) / variant / MODEL_DIR_NAME


def write(out_dir, variants=VARIANTS, seed: int = 1) -> None:
    for variant in variants:
        target = model_dir(out_dir, variant)
        target.mkdir(parents=True, exist_ok=True)
        (target / "vocab.txt").write_bytes(vocab_text().encode("utf-8"))
        print(f"{variant}: decoder-joint", file=sys.stderr, flush=True)
        _write_network(decoder_joint, variant, seed + 1, target, JOINT_FILE[variant])
        print(f"{variant}: encoder", file=sys.stderr, flush=True)
        _write_network(encoder, variant, seed, target, ENCODER_FILE[variant])


def complete(out_dir, variant: str) -> bool:
    target = model_dir(out_dir, variant)
    return all((target / name).is_file() for name in ("vocab.txt", ENCODER_FILE[variant], JOINT_FILE[variant]))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir", type=pathlib.Path)
    parser.add_argument("--variants", default=",".join(VARIANTS))
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    variants = [v for v in args.variants.split(",") if v]
    for v in variants:
        if v not in VARIANTS:
            parser.error(f"unknown variant {v!r} (known: {', '.join(VARIANTS)})")
    write(args.out_dir, variants, args.seed)


if __name__ == "__main__":
    main()
