"""Stand-in models for the diarization library: small, deterministic, and
shaped like the real ones.

In the model directory (tests/data/models):

segmentation-3.0.onnx
    Input (first and only) "waveform": float32 [1, 1, N], raw 16-bit sample
    values (not scaled). Output "output": float32 [1, frames, 3] with
    frames = (N - 991) // 270 + 1 (589 for a 10-second window at 16 kHz).
    Frame k looks at samples [270 k, 270 k + 991): its scores are
    [SPEECH_POWER, p, p / 2] where p is the mean square of those samples and
    SPEECH_POWER = 300**2, so a frame is speech (class 1) when its RMS is at
    least 300 and silence (class 0) otherwise. espeak-ng speech at its default
    volume is well above that; digital silence and pauses are below.
    Failure trigger: a window whose first sample is -32768 makes the run fail
    (a Gather with an out-of-range index), to exercise per-window errors.

wespeaker-voxceleb-resnet34-LM.onnx
    Input "input_features": float32 [1, T, 80] (mean-normalised log-mel
    frames). Output "last_hidden_state": float32 [1, 256].
    A hand-made voice print: the per-bin energy of the second difference
    across mel bins (spectral fine structure, which follows pitch harmonics
    and formants), as log(mean over frames + 1e-3), centred across bins,
    minus VOICE_BIAS, then spread to 256 values as [v, P1 v, P2 v, 0 x 22]
    with P1, P2 fixed signed permutations (the map scales every vector by
    sqrt(3), so cosine similarities are those of the 78-value profile v). VOICE_BIAS is the mean
    profile of the two reference voices below, so they point in opposite
    directions: `espeak-ng -v en -p 20` and `espeak-ng -v en+f3 -p 80`
    utterances have cosine similarity about 0.2 to 0.85 within a voice and
    below about -0.2 across voices, so clustering at distance 0.86 keeps
    them apart. Always finite: a single all-zero frame gives -VOICE_BIAS
    projected.

Test-only models in tests/data/diarization (not in the model directory):

speaker.onnx              the embedding model addressed as "feats" -> "embs".
speaker-no-embs.onnx      "feats" -> "features" only (no "embs" output).
speaker-int-embs.onnx     "feats" -> "embs" as int64 (not a float tensor).
speaker-fails.onnx        "feats" -> "embs", but every run fails (Gather with
                          an index out of range).
segmentation-no-classes.onnx     like segmentation-3.0 but [1, frames, 0].
segmentation-logits.onnx         like segmentation-3.0 but its only output is
                                 named "logits", as in the public exports.
segmentation-two-outputs.onnx    like segmentation-3.0 but with two outputs,
                                 "logits" and "y" (the same scores), neither
                                 named "output".
segmentation-int-output.onnx     like segmentation-3.0 but int64 scores.
segmentation-batch.onnx          like segmentation-3.0 but any batch size,
                                 [batch, 1, N] -> [batch, frames, 3]; a batch
                                 fails as a whole when one of its windows
                                 starts with -32768.
speaker-batch.onnx        "feats" [batch, frames, 80] -> "embs" [batch, 16]: a
                          small convolutional network with statistics pooling
                          (mean and standard deviation over time, so padding
                          would change an embedding) and fixed random weights,
                          to check that batches give each segment the
                          embedding it gets alone.
"""
import pathlib

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8

RECEPTIVE_FIELD = 991
FRAME_STEP = 270
SPEECH_POWER = 300.0 ** 2
FAILURE_SAMPLE = -32768.0

MEL_BINS = 80
PROFILE_BINS = MEL_BINS - 2
EMBEDDING_SIZE = 256
# Mean profile of the two reference voices over ten English sentences each.
VOICE_BIAS = [
    0.556, 0.570, -0.190, -1.515, -1.083, -0.519, 0.680, 0.523, 0.198, -0.073, 0.218, 0.183, 0.199,
    -0.077, -0.270, -0.216, -0.073, -0.142, 0.035, 0.141, -0.001, 0.113, -0.081, -0.066, 0.064, -0.025,
    0.063, 0.037, -0.243, -0.234, -0.213, -0.142, -0.126, -0.061, -0.137, 0.074, -0.069, 0.052, 0.056,
    0.118, 0.156, 0.080, 0.218, 0.150, 0.103, 0.033, 0.065, 0.097, 0.090, 0.176, 0.240, 0.401, 0.579,
    0.349, 0.384, 0.440, 0.230, 0.410, 0.031, 0.297, 0.512, 0.224, 0.263, 0.013, -0.053, -0.023,
    -0.099, -0.131, -0.277, -0.496, -0.546, -0.463, -0.235, -0.243, -0.357, -0.367, -0.218, -0.358,
]


def const(name, values, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(values, dtype=dtype), name=name)


def finish(graph) -> onnx.ModelProto:
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="orvella-tests")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model, full_check=True)
    return model


# --- segmentation -------------------------------------------------------------

def segmentation(output_name="output", classes=3, output_type=TensorProto.FLOAT,
                 extra_outputs=(), batch=1) -> onnx.ModelProto:
    init = [
        const("kernel", np.full((1, 1, RECEPTIVE_FIELD), 1.0 / RECEPTIVE_FIELD)),
        const("speech_power", [SPEECH_POWER]),
        const("zero", [0.0]),
        const("half", [0.5]),
        const("first_start", [0], np.int64),
        const("first_end", [1], np.int64),
        const("last_axis", [2], np.int64),
        const("failure_sample", [FAILURE_SAMPLE]),
        const("bad_index", [1000], np.int64),
        const("one_value", [0.0]),
        const("class_start", [0], np.int64),
        const("class_end", [classes], np.int64),
    ]
    nodes = [
        helper.make_node("Mul", ["waveform", "waveform"], ["squares"]),
        helper.make_node("Conv", ["squares", "kernel"], ["power"],
                         kernel_shape=[RECEPTIVE_FIELD], strides=[FRAME_STEP]),
        helper.make_node("Transpose", ["power"], ["power_frames"], perm=[0, 2, 1]),  # [1, F, 1]
        # Failure trigger: Gather index 1000 from a one-value tensor when the
        # window starts with FAILURE_SAMPLE, index 0 otherwise.
        helper.make_node("Slice", ["waveform", "first_start", "first_end", "last_axis"], ["first_sample"]),
        helper.make_node("Equal", ["first_sample", "failure_sample"], ["is_trigger"]),
        helper.make_node("Cast", ["is_trigger"], ["trigger_flag"], to=TensorProto.INT64),
        helper.make_node("Mul", ["trigger_flag", "bad_index"], ["trigger_index"]),
        helper.make_node("Gather", ["one_value", "trigger_index"], ["trigger_value"]),  # [1, 1, 1]
        helper.make_node("Mul", ["power_frames", "zero"], ["zeros"]),
        helper.make_node("Add", ["zeros", "trigger_value"], ["guarded_zeros"]),
        helper.make_node("Add", ["guarded_zeros", "speech_power"], ["silence_score"]),
        helper.make_node("Mul", ["power_frames", "half"], ["second_speech_score"]),
        helper.make_node("Concat", ["silence_score", "power_frames", "second_speech_score"], ["scores"], axis=2),
        helper.make_node("Slice", ["scores", "class_start", "class_end", "last_axis"], ["sliced"]),
    ]
    if output_type == TensorProto.FLOAT:
        nodes.append(helper.make_node("Identity", ["sliced"], [output_name]))
    else:
        nodes.append(helper.make_node("Cast", ["sliced"], [output_name], to=output_type))
    outputs = [helper.make_tensor_value_info(output_name, output_type, [batch, "frames", classes])]
    for name in extra_outputs:
        nodes.append(helper.make_node("Identity", [output_name], [name]))
        outputs.append(helper.make_tensor_value_info(name, output_type, [batch, "frames", classes]))
    graph = helper.make_graph(
        nodes, "segmentation",
        [helper.make_tensor_value_info("waveform", TensorProto.FLOAT, [batch, 1, "samples"])],
        outputs,
        initializer=init,
    )
    return finish(graph)


# --- speaker embedding ----------------------------------------------------------

def signed_permutation(seed):
    rng = np.random.default_rng(seed)
    return rng.permutation(PROFILE_BINS).astype(np.int64), rng.choice([-1.0, 1.0], PROFILE_BINS)


def embedding(input_name, output_name, output_type=TensorProto.FLOAT, fail=False) -> onnx.ModelProto:
    init = [
        const("lo_start", [0], np.int64), const("lo_end", [PROFILE_BINS], np.int64),
        const("mid_start", [1], np.int64), const("mid_end", [PROFILE_BINS + 1], np.int64),
        const("hi_start", [2], np.int64), const("hi_end", [PROFILE_BINS + 2], np.int64),
        const("bin_axis", [2], np.int64),
        const("two", [2.0]),
        const("floor", [1e-3]),
        const("voice_bias", VOICE_BIAS),
        const("padding", np.zeros((1, EMBEDDING_SIZE - 3 * PROFILE_BINS))),
    ]
    for i, seed in ((1, 11), (2, 12)):
        order, signs = signed_permutation(seed)
        init += [const(f"order{i}", order, np.int64), const(f"signs{i}", signs)]
    nodes = [
        helper.make_node("Slice", [input_name, "lo_start", "lo_end", "bin_axis"], ["lo"]),
        helper.make_node("Slice", [input_name, "mid_start", "mid_end", "bin_axis"], ["mid"]),
        helper.make_node("Slice", [input_name, "hi_start", "hi_end", "bin_axis"], ["hi"]),
        helper.make_node("Mul", ["mid", "two"], ["mid2"]),
        helper.make_node("Sub", ["lo", "mid2"], ["lo_minus"]),
        helper.make_node("Add", ["lo_minus", "hi"], ["curvature"]),  # [1, T, 78]
        helper.make_node("Mul", ["curvature", "curvature"], ["curvature_power"]),
        helper.make_node("ReduceMean", ["curvature_power"], ["mean_power"], axes=[1], keepdims=0),  # [1, 78]
        helper.make_node("Add", ["mean_power", "floor"], ["floored"]),
        helper.make_node("Log", ["floored"], ["log_power"]),
        helper.make_node("ReduceMean", ["log_power"], ["level"], axes=[1], keepdims=1),
        helper.make_node("Sub", ["log_power", "level"], ["profile"]),
        helper.make_node("Sub", ["profile", "voice_bias"], ["voice"]),
    ]
    if fail:
        # The index depends on the input's frame count, so it cannot be folded
        # at load time; it is always out of range.
        init += [const("frame_dim", [1], np.int64), const("far", [1000], np.int64), const("one_value", [0.0])]
        nodes += [
            helper.make_node("Shape", [input_name], ["input_shape"]),
            helper.make_node("Gather", ["input_shape", "frame_dim"], ["frames"]),
            helper.make_node("Add", ["frames", "far"], ["bad_index"]),
            helper.make_node("Gather", ["one_value", "bad_index"], ["trigger_value"]),
            helper.make_node("Add", ["voice", "trigger_value"], ["checked_voice"]),
        ]
        voice = "checked_voice"
    else:
        voice = "voice"
    projected = output_name if output_type == TensorProto.FLOAT else "projected"
    for i in (1, 2):
        nodes += [
            helper.make_node("Gather", [voice, f"order{i}"], [f"shuffled{i}"], axis=1),
            helper.make_node("Mul", [f"shuffled{i}", f"signs{i}"], [f"copy{i}"]),
        ]
    nodes.append(helper.make_node("Concat", [voice, "copy1", "copy2", "padding"], [projected], axis=1))
    if output_type != TensorProto.FLOAT:
        nodes.append(helper.make_node("Cast", [projected], [output_name], to=output_type))
    graph = helper.make_graph(
        nodes, "speaker_embedding",
        [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, [1, "frames", MEL_BINS])],
        [helper.make_tensor_value_info(output_name, output_type, [1, EMBEDDING_SIZE])],
        initializer=init,
    )
    return finish(graph)


def pooled_embedding() -> onnx.ModelProto:
    rng = np.random.default_rng(21)
    init = [
        const("bins_axis", [1], np.int64),
        const("conv1_w", rng.standard_normal((4, 1, 3, 3)) * 0.3), const("conv1_b", rng.standard_normal(4) * 0.1),
        const("conv2_w", rng.standard_normal((8, 4, 3, 3)) * 0.2), const("conv2_b", rng.standard_normal(8) * 0.1),
        const("stacked", [0, 8 * MEL_BINS // 2, -1], np.int64),
        const("floor", [1e-5]),
        const("time_axis", [2], np.int64),
        const("out_w", rng.standard_normal((2 * 8 * MEL_BINS // 2, 16)) * 0.05),
    ]
    nodes = [
        helper.make_node("Transpose", ["feats"], ["bins_first"], perm=[0, 2, 1]),
        helper.make_node("Unsqueeze", ["bins_first", "bins_axis"], ["plane"]),  # [batch, 1, 80, T]
        helper.make_node("Conv", ["plane", "conv1_w", "conv1_b"], ["conv1"], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["conv1"], ["relu1"]),
        helper.make_node("Conv", ["relu1", "conv2_w", "conv2_b"], ["conv2"], kernel_shape=[3, 3],
                         pads=[1, 1, 1, 1], strides=[2, 2]),  # [batch, 8, 40, T / 2]
        helper.make_node("Relu", ["conv2"], ["relu2"]),
        helper.make_node("Reshape", ["relu2", "stacked"], ["features"]),  # [batch, 320, T / 2]
        helper.make_node("ReduceMean", ["features"], ["mean"], axes=[2], keepdims=1),
        helper.make_node("Sub", ["features", "mean"], ["centred"]),
        helper.make_node("Mul", ["centred", "centred"], ["squares"]),
        helper.make_node("ReduceMean", ["squares"], ["variance"], axes=[2], keepdims=0),
        helper.make_node("Add", ["variance", "floor"], ["floored"]),
        helper.make_node("Sqrt", ["floored"], ["std"]),
        helper.make_node("Squeeze", ["mean", "time_axis"], ["mean_flat"]),
        helper.make_node("Concat", ["mean_flat", "std"], ["stats"], axis=1),  # [batch, 640]
        helper.make_node("MatMul", ["stats", "out_w"], ["embs"]),
    ]
    graph = helper.make_graph(
        nodes, "pooled_speaker_embedding",
        [helper.make_tensor_value_info("feats", TensorProto.FLOAT, ["batch", "frames", MEL_BINS])],
        [helper.make_tensor_value_info("embs", TensorProto.FLOAT, ["batch", 16])],
        initializer=init,
    )
    return finish(graph)


def write(out_dir: pathlib.Path) -> None:
    out_dir = pathlib.Path(out_dir)
    onnx.save(segmentation(), str(out_dir / "segmentation-3.0.onnx"))
    onnx.save(embedding("input_features", "last_hidden_state"),
              str(out_dir / "wespeaker-voxceleb-resnet34-LM.onnx"))

    extra = out_dir.parent / "diarization"
    extra.mkdir(parents=True, exist_ok=True)
    onnx.save(embedding("feats", "embs"), str(extra / "speaker.onnx"))
    onnx.save(embedding("feats", "features"), str(extra / "speaker-no-embs.onnx"))
    onnx.save(embedding("feats", "embs", output_type=TensorProto.INT64), str(extra / "speaker-int-embs.onnx"))
    onnx.save(embedding("feats", "embs", fail=True), str(extra / "speaker-fails.onnx"))
    onnx.save(segmentation(classes=0), str(extra / "segmentation-no-classes.onnx"))
    onnx.save(segmentation(output_name="logits"), str(extra / "segmentation-logits.onnx"))
    onnx.save(segmentation(output_name="logits", extra_outputs=("y",)), str(extra / "segmentation-two-outputs.onnx"))
    onnx.save(segmentation(output_type=TensorProto.INT64), str(extra / "segmentation-int-output.onnx"))
    onnx.save(segmentation(batch="batch"), str(extra / "segmentation-batch.onnx"))
    onnx.save(pooled_embedding(), str(extra / "speaker-batch.onnx"))
