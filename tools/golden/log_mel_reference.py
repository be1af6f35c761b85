#!/usr/bin/python3
"""Reference log-mel features for the recognizer's feature tests.

An independent implementation in double precision with numpy (numpy's real
FFT, matrix product and statistics), used to check the C++ feature code:

  1. 16 kHz mono input x (int16 PCM / 32768);
  2. pre-emphasis y[0] = x[0], y[i] = x[i] - 0.97 x[i-1];
  3. 256 zeros on both sides;
  4. frames every 160 samples: 400 samples times a symmetric Hann window
     (0.5 - 0.5 cos(2 pi i / 399)), at the start of a zeroed 512-sample buffer;
  5. |rfft(buffer, 512)|^2;
  6. 128 triangular mel filters on Slaney's scale (linear below 1 kHz,
     logarithmic above), 0 Hz to 8 kHz, each scaled to unit area 2/(f_hi - f_lo);
  7. ln(filters @ power + 2^-24);
  8. per bin over all frames: (x - mean) / (std with ddof=1 + 1e-5).

The filter matrix is also checked here against torchaudio's
melscale_fbanks(norm="slaney", mel_scale="slaney") before anything is written.

Writes into tests/data/golden/log_mel/:
  speech.pcm            espeak-ng speech, resampled by sox to 16 kHz, s16le
  noise.pcm             16001 samples of seeded uniform noise, s16le
  <name>.features.f32   frames x 128 float32 (little-endian, row per frame)
  mel_filters.f32       128 x 257 float32, this script's filters
  mel_filters_torchaudio.f32  128 x 257 float32, torchaudio's filters

Run: /usr/bin/python3 tools/golden/log_mel_reference.py  (needs espeak-ng, sox)
"""
import pathlib
import subprocess
import tempfile
import wave

import numpy as np

RATE = 16000
N_FFT = 512
HOP = 160
WIN = 400
N_MELS = 128
PREEMPH = 0.97
SPEECH_TEXT = "The quick brown fox jumps over the lazy dog, version 3."

OUT = pathlib.Path(__file__).resolve().parents[2] / "tests" / "data" / "golden" / "log_mel"


def slaney_hz_to_mel(hz):
    hz = np.asarray(hz, dtype=np.float64)
    f_sp = 200.0 / 3.0
    mel = hz / f_sp
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    log_step = np.log(6.4) / 27.0
    above = hz >= min_log_hz
    mel = np.where(above, min_log_mel + np.log(np.maximum(hz, 1e-300) / min_log_hz) / log_step, mel)
    return mel


def slaney_mel_to_hz(mel):
    mel = np.asarray(mel, dtype=np.float64)
    f_sp = 200.0 / 3.0
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    log_step = np.log(6.4) / 27.0
    return np.where(mel >= min_log_mel, min_log_hz * np.exp(log_step * (mel - min_log_mel)), f_sp * mel)


def mel_filters():
    fft_hz = np.arange(N_FFT // 2 + 1, dtype=np.float64) * RATE / N_FFT
    mel_points = np.linspace(0.0, slaney_hz_to_mel(RATE / 2.0), N_MELS + 2)
    hz_points = slaney_mel_to_hz(mel_points)
    widths = np.diff(hz_points)
    rising = (fft_hz[None, :] - hz_points[:-2, None]) / widths[:-1, None]
    falling = (hz_points[2:, None] - fft_hz[None, :]) / widths[1:, None]
    weights = np.maximum(0.0, np.minimum(rising, falling))
    return weights * (2.0 / (hz_points[2:] - hz_points[:-2]))[:, None]


def torchaudio_filters():
    import torchaudio.functional as F

    fb = F.melscale_fbanks(N_FFT // 2 + 1, 0.0, RATE / 2.0, N_MELS, RATE, norm="slaney", mel_scale="slaney")
    return fb.numpy().T.astype(np.float32)


def features(x, filters):
    x = np.asarray(x, dtype=np.float64)
    y = np.concatenate([x[:1], x[1:] - PREEMPH * x[:-1]])
    padded = np.concatenate([np.zeros(N_FFT // 2), y, np.zeros(N_FFT // 2)])
    n_frames = (len(padded) - N_FFT) // HOP + 1
    window = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(WIN) / (WIN - 1))
    frames = np.zeros((n_frames, N_FFT))
    for f in range(n_frames):
        chunk = padded[f * HOP:f * HOP + WIN]
        frames[f, :len(chunk)] = chunk * window[:len(chunk)]
    power = np.abs(np.fft.rfft(frames, n=N_FFT, axis=1)) ** 2  # frames x 257
    log_mel = np.log(power @ filters.T + 2.0 ** -24)  # frames x 128
    mean = log_mel.mean(axis=0)
    std = log_mel.std(axis=0, ddof=1)
    return (log_mel - mean) / (std + 1e-5)


def speech_pcm():
    with tempfile.TemporaryDirectory() as tmp:
        raw = pathlib.Path(tmp) / "espeak.wav"
        resampled = pathlib.Path(tmp) / "speech.wav"
        subprocess.run(["espeak-ng", "-v", "en", "-s", "170", "-w", str(raw), SPEECH_TEXT], check=True)
        subprocess.run(["sox", "-D", str(raw), "-r", str(RATE), "-c", "1", "-b", "16", str(resampled)], check=True)
        with wave.open(str(resampled), "rb") as w:
            assert w.getframerate() == RATE and w.getnchannels() == 1 and w.getsampwidth() == 2
            return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").copy()


def noise_pcm():
    rng = np.random.default_rng(20240611)
    return rng.integers(-12000, 12000, size=16001, dtype=np.int16)


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    filters = mel_filters()
    reference = torchaudio_filters()
    gap = np.max(np.abs(filters - reference))
    print(f"filter matrix vs torchaudio: max abs difference {gap:.3g}")
    assert gap < 1e-6, gap
    filters.astype("<f4").tofile(OUT / "mel_filters.f32")
    reference.astype("<f4").tofile(OUT / "mel_filters_torchaudio.f32")

    for name, pcm in (("speech", speech_pcm()), ("noise", noise_pcm())):
        pcm.astype("<i2").tofile(OUT / f"{name}.pcm")
        feats = features(pcm.astype(np.float64) / 32768.0, filters)
        feats.astype("<f4").tofile(OUT / f"{name}.features.f32")
        print(f"{name}: {len(pcm)} samples -> {feats.shape[0]} frames")


if __name__ == "__main__":
    main()
