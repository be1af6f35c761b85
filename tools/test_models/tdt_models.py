"""Tiny stand-ins for the TDT recognizer's networks, with predictable output.

Written by write(out_dir):

  <out_dir>/parakeet-tdt-0.6b-v3-onnx/
    vocab.txt                 the vocabulary below (blank "<blk>" is the last id)
    encoder-model.onnx        the encoder below
    decoder_joint-model.onnx  the decoder-joint network below

  <out_dir>/../asr/           variants for the recognizer's error and edge-case
                              tests (kept out of the model directory)

Vocabulary (VOCAB): 0 "<unk>", 1 "▁Hello", 2 "▁world", 3 ".", 4 "<pad>",
5 "<blk>" -> vocab_size 6, blank id 5.

Encoder (audio_signal [1, 128, T] float, length [1] int64):
  outputs [1, 2, T'] with T' = ceil(T / 8): every 8th feature frame
  (frames 0, 8, 16, ...); feature 0 is the mean over the 128 mel bins of that
  frame, feature 1 is the constant 1.
  encoded_lengths [1] int64 = (length + 7) / 8.

Decoder-joint (encoder_outputs [1, D, 1], targets [1, 1] int32,
target_length [1] int32, input_states_1/2 [2, 1, 640]):
  outputs [1, 1, 6 + 5]: 6 token scores then 5 duration scores (durations 0..4).
  A frame is loud when encoder feature 0 > 0, that is when the frame's
  normalised log-mel features lie above their average over the buffer.
  - loud frame: the token after the last token ("targets") in the cycle
    blank -> "▁Hello" -> "▁world" -> "." -> "▁Hello" -> ... (any other last
    token -> "▁Hello"), with duration 1;
  - quiet frame: blank with duration 2.
  output_states_1/2 = input_states_1/2 (unchanged).

What a test can predict: with digital silence around one burst of tone or
noise, the visited encoder frames are 0, 2, 4, ... while quiet. A burst that
covers encoder frames a .. a+k-1 exactly (a even) emits k tokens of the
cycle, one per frame. Encoder frame t is feature frame 8t, whose window reads
input samples [1280t - 256, 1280t + 144); so a burst over samples
[1280a - 640, 1280(a+k) - 640) covers frames a .. a+k-1 and touches no other
sampled frame. Example: silence, then 3840 samples (240 ms) of noise from
sample 1280*4 - 640 = 4480, then silence -> tokens "▁Hello" "▁world" "." on
frames 4, 5, 6 -> text "Hello world." (pieces at 0.32, 0.40 and 0.48 s).
Six loud frames give "Hello world. Hello world.".

Variants in <out_dir>/../asr/ (file: what differs):
  joint_scripted.onnx: "outputs" = encoder_outputs flattened to [D], plus
    (h + c) added to score 0, where h and c are element [0, 0, 0] of the two
    input states; output_states_1/2 = input_states_1/2 + 1. Scores are thus
    scripted frame by frame through the encoder output (D = vocab_size + the
    number of duration scores), and score 0 grows by 2 with every state update.
  joint_int_logits.onnx: as joint_scripted, "outputs" as int64.
  joint_state_2d.onnx: as joint_scripted, "output_states_1" reshaped to [2, 640].
  joint_without_state_2.onnx: as joint_scripted, no "output_states_2" output.
  encoder_2d.onnx: "outputs" reshaped to [1, 2 * T'].
  encoder_int_outputs.onnx: "outputs" as int64.
  encoder_float_lengths.onnx: "encoded_lengths" as float.
  encoder_empty_lengths.onnx: "encoded_lengths" of shape [0].
  encoder_no_frames.onnx: "outputs" of shape [1, 2, 0].
  encoder_empty_batch.onnx: "outputs" of shape [0, 2, T'].
  encoder_without_lengths.onnx: no "encoded_lengths" output.
  encoder_scratch.onnx: answers as the encoder above, but each run first
    tiles its input SCRATCH_COPIES times (128 * SCRATCH_COPIES * T floats,
    about 13 MB per second of audio) and adds 0 times their sum to the
    input: a run whose working memory grows with the buffer, as the real
    encoder's does.
"""
import pathlib

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

MODEL_DIR_NAME = "parakeet-tdt-0.6b-v3-onnx"
VOCAB = ["<unk>", "\u2581Hello", "\u2581world", ".", "<pad>", "<blk>"]
BLANK = len(VOCAB) - 1
DURATIONS = 5
LOUD_THRESHOLD = 0.0
# Last token -> next token on a loud frame.
CYCLE = {BLANK: 1, 1: 2, 2: 3, 3: 1}

SCRATCH_COPIES = 256

OPSET = 17
IR_VERSION = 8


def _model(graph: onnx.GraphProto) -> onnx.ModelProto:
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="orvella-tests")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    return model


def _const(name: str, value) -> onnx.TensorProto:
    return numpy_helper.from_array(np.asarray(value), name=name)


def _float_info(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def _int64_info(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.INT64, shape)


def _int32_info(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.INT32, shape)


# ---------------------------------------------------------------- encoder ---

def encoder(variant: str = "") -> onnx.ModelProto:
    signal = "audio_signal"
    nodes = []
    if variant == "scratch":
        nodes += [
            helper.make_node("Tile", ["audio_signal", "scratch_repeats"], ["scratch"]),
            helper.make_node("ReduceSum", ["scratch"], ["scratch_sum"], keepdims=1),
            helper.make_node("Mul", ["scratch_sum", "zero_f"], ["nothing"]),
            helper.make_node("Add", ["audio_signal", "nothing"], ["signal"]),
        ]
        signal = "signal"
    nodes.append(helper.make_node("ReduceMean", [signal], ["bin_mean"], axes=[1], keepdims=1))
    if variant == "no_frames":
        nodes.append(helper.make_node("Slice", ["bin_mean", "zero_1", "zero_1", "two_1"], ["sampled"]))
    else:
        nodes.append(helper.make_node("Slice", ["bin_mean", "zero_1", "big_1", "two_1", "eight_1"], ["sampled"]))
    nodes += [
        helper.make_node("Shape", ["sampled"], ["sampled_shape"]),
        helper.make_node("ConstantOfShape", ["sampled_shape"], ["ones"],
                         value=helper.make_tensor("one", TensorProto.FLOAT, [1], [1.0])),
        helper.make_node("Concat", ["sampled", "ones"], ["features"], axis=1),
        helper.make_node("Add", ["length", "seven_1"], ["length_plus_7"]),
        helper.make_node("Div", ["length_plus_7", "eight_1"], ["lengths"]),
    ]
    outputs_type, outputs_shape = TensorProto.FLOAT, [1, 2, "frames"]
    lengths_type, lengths_shape = TensorProto.INT64, [1]
    if variant == "2d":
        nodes.append(helper.make_node("Reshape", ["features", "flat_2d"], ["outputs"]))
        outputs_shape = [1, "values"]
    elif variant == "int_outputs":
        nodes.append(helper.make_node("Cast", ["features"], ["outputs"], to=TensorProto.INT64))
        outputs_type = TensorProto.INT64
    elif variant == "empty_batch":
        nodes.append(helper.make_node("Slice", ["features", "zero_1", "zero_1", "zero_1"], ["outputs"]))
        outputs_shape = [0, 2, "frames"]
    else:
        nodes.append(helper.make_node("Identity", ["features"], ["outputs"]))
    if variant == "float_lengths":
        nodes.append(helper.make_node("Cast", ["lengths"], ["encoded_lengths"], to=TensorProto.FLOAT))
        lengths_type = TensorProto.FLOAT
    elif variant == "empty_lengths":
        nodes.append(helper.make_node("Slice", ["lengths", "zero_1", "zero_1", "zero_1"], ["encoded_lengths"]))
        lengths_shape = [0]
    else:
        nodes.append(helper.make_node("Identity", ["lengths"], ["encoded_lengths"]))

    outputs = [helper.make_tensor_value_info("outputs", outputs_type, outputs_shape)]
    if variant != "without_lengths":
        outputs.append(helper.make_tensor_value_info("encoded_lengths", lengths_type, lengths_shape))
    graph = helper.make_graph(
        nodes,
        "tdt_test_encoder" + (f"_{variant}" if variant else ""),
        [_float_info("audio_signal", [1, 128, "T"]), _int64_info("length", [1])],
        outputs,
        initializer=[
            _const("zero_1", np.array([0], dtype=np.int64)),
            _const("two_1", np.array([2], dtype=np.int64)),
            _const("seven_1", np.array([7], dtype=np.int64)),
            _const("eight_1", np.array([8], dtype=np.int64)),
            _const("big_1", np.array([np.iinfo(np.int64).max], dtype=np.int64)),
            _const("flat_2d", np.array([1, -1], dtype=np.int64)),
        ] + ([_const("scratch_repeats", np.array([1, SCRATCH_COPIES, 1], dtype=np.int64)),
              _const("zero_f", np.array([0.0], dtype=np.float32))] if variant == "scratch" else []),
    )
    return _model(graph)


# ---------------------------------------------------------- decoder-joint ---

def _joint_inputs():
    return [
        _float_info("encoder_outputs", [1, "D", 1]),
        _int32_info("targets", [1, 1]),
        _int32_info("target_length", [1]),
        _float_info("input_states_1", [2, 1, 640]),
        _float_info("input_states_2", [2, 1, 640]),
    ]


def decoder_joint() -> onnx.ModelProto:
    vocab_size = len(VOCAB)
    next_one_hot = np.zeros((vocab_size, vocab_size), dtype=np.float32)
    for last in range(vocab_size):
        next_one_hot[last, CYCLE.get(last, 1)] = 1.0
    blank_one_hot = np.zeros(vocab_size, dtype=np.float32)
    blank_one_hot[BLANK] = 1.0
    loud_duration = np.zeros(DURATIONS, dtype=np.float32)
    loud_duration[1] = 1.0
    quiet_duration = np.zeros(DURATIONS, dtype=np.float32)
    quiet_duration[2] = 1.0

    nodes = [
        # feature 0 of the frame -> [1, 1]
        helper.make_node("Gather", ["encoder_outputs", "zero"], ["feature0"], axis=1),
        helper.make_node("Greater", ["feature0", "threshold"], ["is_loud"]),
        helper.make_node("Cast", ["is_loud"], ["loud"], to=TensorProto.FLOAT),
        helper.make_node("Sub", ["one", "loud"], ["quiet"]),
        # next token of the cycle, chosen by the last token -> [1, 1, V]
        helper.make_node("Gather", ["next_one_hot", "targets"], ["next_scores"], axis=0),
        helper.make_node("Mul", ["loud", "next_scores"], ["loud_tokens"]),
        helper.make_node("Mul", ["quiet", "blank_one_hot"], ["quiet_tokens"]),
        helper.make_node("Add", ["loud_tokens", "quiet_tokens"], ["token_scores_2d"]),
        helper.make_node("Reshape", ["token_scores_2d", "row_shape"], ["token_scores"]),
        helper.make_node("Mul", ["loud", "loud_duration"], ["loud_durations"]),
        helper.make_node("Mul", ["quiet", "quiet_duration"], ["quiet_durations"]),
        helper.make_node("Add", ["loud_durations", "quiet_durations"], ["duration_scores_2d"]),
        helper.make_node("Reshape", ["duration_scores_2d", "row_shape"], ["duration_scores"]),
        helper.make_node("Concat", ["token_scores", "duration_scores"], ["outputs"], axis=2),
        helper.make_node("Identity", ["input_states_1"], ["output_states_1"]),
        helper.make_node("Identity", ["input_states_2"], ["output_states_2"]),
    ]
    graph = helper.make_graph(
        nodes,
        "tdt_test_decoder_joint",
        _joint_inputs(),
        [
            _float_info("outputs", [1, 1, vocab_size + DURATIONS]),
            _float_info("output_states_1", [2, 1, 640]),
            _float_info("output_states_2", [2, 1, 640]),
        ],
        initializer=[
            _const("zero", np.array(0, dtype=np.int64)),
            _const("threshold", np.array(LOUD_THRESHOLD, dtype=np.float32)),
            _const("one", np.array(1.0, dtype=np.float32)),
            _const("next_one_hot", next_one_hot),
            _const("blank_one_hot", blank_one_hot),
            _const("loud_duration", loud_duration),
            _const("quiet_duration", quiet_duration),
            _const("row_shape", np.array([1, 1, -1], dtype=np.int64)),
        ],
    )
    return _model(graph)


def scripted_joint(variant: str = "") -> onnx.ModelProto:
    nodes = [
        helper.make_node("Reshape", ["encoder_outputs", "flat"], ["frame"]),
        # h[0, 0, 0] + c[0, 0, 0], added to score 0 only
        helper.make_node("Slice", ["input_states_1", "origin", "first", "axes"], ["h0"]),
        helper.make_node("Slice", ["input_states_2", "origin", "first", "axes"], ["c0"]),
        helper.make_node("Add", ["h0", "c0"], ["hc_3d"]),
        helper.make_node("Reshape", ["hc_3d", "flat"], ["hc"]),
        helper.make_node("Shape", ["encoder_outputs"], ["frame_shape"]),
        helper.make_node("Slice", ["frame_shape", "one_1", "two_1"], ["depth"]),
        helper.make_node("OneHot", ["zero_1", "depth", "off_on"], ["first_one_hot"]),
        helper.make_node("Reshape", ["first_one_hot", "flat"], ["first_mask"]),
        helper.make_node("Mul", ["first_mask", "hc"], ["bonus"]),
        helper.make_node("Add", ["frame", "bonus"], ["scores"]),
        helper.make_node("Add", ["input_states_1", "one"], ["next_h"]),
        helper.make_node("Add", ["input_states_2", "one"], ["next_c"]),
    ]
    outputs = []
    if variant == "int_logits":
        nodes.append(helper.make_node("Cast", ["scores"], ["outputs"], to=TensorProto.INT64))
        outputs.append(_int64_info("outputs", ["D"]))
    else:
        nodes.append(helper.make_node("Identity", ["scores"], ["outputs"]))
        outputs.append(_float_info("outputs", ["D"]))
    if variant == "state_2d":
        nodes.append(helper.make_node("Reshape", ["next_h", "state_2d"], ["output_states_1"]))
        outputs.append(_float_info("output_states_1", [2, 640]))
    else:
        nodes.append(helper.make_node("Identity", ["next_h"], ["output_states_1"]))
        outputs.append(_float_info("output_states_1", [2, 1, 640]))
    if variant != "without_state_2":
        nodes.append(helper.make_node("Identity", ["next_c"], ["output_states_2"]))
        outputs.append(_float_info("output_states_2", [2, 1, 640]))
    graph = helper.make_graph(
        nodes,
        "tdt_test_scripted_joint" + (f"_{variant}" if variant else ""),
        _joint_inputs(),
        outputs,
        initializer=[
            _const("flat", np.array([-1], dtype=np.int64)),
            _const("origin", np.array([0, 0, 0], dtype=np.int64)),
            _const("first", np.array([1, 1, 1], dtype=np.int64)),
            _const("axes", np.array([0, 1, 2], dtype=np.int64)),
            _const("zero_1", np.array([0], dtype=np.int64)),
            _const("one_1", np.array([1], dtype=np.int64)),
            _const("two_1", np.array([2], dtype=np.int64)),
            _const("off_on", np.array([0.0, 1.0], dtype=np.float32)),
            _const("one", np.array(1.0, dtype=np.float32)),
            _const("state_2d", np.array([2, 640], dtype=np.int64)),
        ],
    )
    return _model(graph)


def vocab_text() -> str:
    return "".join(f"{token} {index}\n" for index, token in enumerate(VOCAB))


def write(out_dir) -> None:
    out_dir = pathlib.Path(out_dir)
    model_dir = out_dir / MODEL_DIR_NAME
    model_dir.mkdir(parents=True, exist_ok=True)
    (model_dir / "vocab.txt").write_bytes(vocab_text().encode("utf-8"))
    onnx.save(encoder(), str(model_dir / "encoder-model.onnx"))
    onnx.save(decoder_joint(), str(model_dir / "decoder_joint-model.onnx"))

    variants_dir = out_dir.parent / "asr"
    variants_dir.mkdir(parents=True, exist_ok=True)
    onnx.save(scripted_joint(), str(variants_dir / "joint_scripted.onnx"))
    for variant in ("int_logits", "state_2d", "without_state_2"):
        onnx.save(scripted_joint(variant), str(variants_dir / f"joint_{variant}.onnx"))
    for variant in ("2d", "int_outputs", "float_lengths", "empty_lengths", "no_frames", "empty_batch",
                    "without_lengths", "scratch"):
        onnx.save(encoder(variant), str(variants_dir / f"encoder_{variant}.onnx"))
