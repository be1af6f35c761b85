#!/usr/bin/python3
"""Writes the filterbank reference vectors under tests/data/golden/fbank.

Run with Debian's python3 (python3-torchaudio, numpy) and espeak-ng + sox on PATH:
    /usr/bin/python3 tools/golden/fbank_reference.py

For every case it writes
    <case>.pcm    the input: 16 kHz mono signed 16-bit little-endian samples
    <case>.fbank  torchaudio's Kaldi-compatible log-mel filterbank of it:
                  float32 little-endian, row-major, 80 values per frame
                  (an empty file when the input is shorter than one frame).
The filterbank sees the samples scaled by 1/32768, as the speaker embedder
feeds them, and uses the embedder's options: 25 ms frames every 10 ms, snipped
edges, no dither, DC removal, pre-emphasis 0.97, povey window, FFT size
rounded to a power of two, power spectrum, 80 bins from 20 Hz to Nyquist,
log with Kaldi's floor, no energy.

The inputs are regenerated on every run (espeak-ng's output may differ
between versions), so the pair is only meaningful as committed together.
"""
import pathlib
import subprocess
import tempfile

import numpy as np
import torch
import torchaudio.compliance.kaldi as kaldi

OUT = pathlib.Path(__file__).resolve().parents[2] / "tests" / "data" / "golden" / "fbank"
RATE = 16000


def speech() -> np.ndarray:
    with tempfile.TemporaryDirectory() as tmp:
        raw = pathlib.Path(tmp) / "speech.wav"
        pcm = pathlib.Path(tmp) / "speech.raw"
        subprocess.run(["espeak-ng", "-v", "en", "-w", str(raw), "The quick brown fox jumps."],
                       check=True)
        subprocess.run(["sox", str(raw), "-r", str(RATE), "-c", "1", "-b", "16", "-e", "signed-integer",
                        "-t", "raw", str(pcm)], check=True)
        return np.fromfile(pcm, dtype="<i2")


def cases() -> dict:
    rng = np.random.default_rng(20240607)
    voice = speech()
    t = np.arange(8000) / RATE
    return {
        "speech": voice,
        "noise": np.clip(rng.normal(0.0, 3000.0, 8000), -32768, 32767).astype("<i2"),
        "tone": np.round(8000.0 * np.sin(2 * np.pi * 440.0 * t)).astype("<i2"),
        "silence": np.zeros(4000, dtype="<i2"),
        "len399": voice[4000:4399],
        "len400": voice[4000:4400],
        "len16000": voice[:16000],
        "len16001": voice[:16001],
    }


def reference(samples: np.ndarray) -> np.ndarray:
    if len(samples) < 400:  # torchaudio refuses input shorter than one frame
        return np.zeros((0, 80), dtype="<f4")
    waveform = torch.from_numpy(samples.astype(np.float32) / 32768.0).unsqueeze(0)
    features = kaldi.fbank(
        waveform, sample_frequency=RATE, frame_length=25.0, frame_shift=10.0, dither=0.0,
        preemphasis_coefficient=0.97, remove_dc_offset=True, window_type="povey",
        round_to_power_of_two=True, blackman_coeff=0.42, snip_edges=True, num_mel_bins=80,
        low_freq=20.0, high_freq=0.0, vtln_low=100.0, vtln_high=-500.0, vtln_warp=1.0,
        use_energy=False, energy_floor=0.0, raw_energy=True, htk_compat=False,
        use_log_fbank=True, use_power=True, subtract_mean=False)
    return features.numpy().astype("<f4")


def main() -> None:
    OUT.mkdir(parents=True, exist_ok=True)
    for name, samples in cases().items():
        samples.astype("<i2").tofile(OUT / f"{name}.pcm")
        features = reference(samples)
        features.tofile(OUT / f"{name}.fbank")
        print(f"{name}: {len(samples)} samples, {features.shape[0]} frames")


if __name__ == "__main__":
    main()
