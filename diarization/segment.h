#pragma once
// Speech segmentation: runs the segmentation model over consecutive 10-second
// windows and turns its per-frame class scores into speech stretches.
//
// The result is a lazy sequence (SpeechSegmenter): each next() runs the model
// on as many windows as it takes to produce one segment or one error, so only
// one batch of windows' tensors is alive at a time.
//
// Batches. A model whose input takes a batch of any size runs up to
// `window_batch` consecutive windows at once: the LSTM then multiplies
// matrices instead of vectors, several times cheaper per window. Each window
// yields the frames it would yield alone. When a batch fails as a whole (the
// run, or an output that is not [windows, frames, classes]), its windows run
// again one at a time, so errors are reported per window exactly as without
// batches. A model whose batch dimension is fixed runs one window at a time.
//
// Timing. The frames of the window that starts at sample s sit at
// s + FIRST_FRAME_OFFSET + k * FRAME_STEP (k = 0, 1, ...), whatever the model
// returned for earlier windows and whether or not they failed, so times never
// drift however many frames a window yields. A speech run begins at the
// position of its first speech frame and ends at the position of the first
// silence frame after it; a run still open at a window boundary continues into
// the next window (and across a failed window), and a run still open after
// the last window ends at the position just after the last frame seen.
// Segment sample ranges are clamped to the recording (never the zero padding).
//
// An empty recording has no windows: the sequence ends at once and the model
// is never run.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "common/result.h"
#include "diarization/session.h"

namespace orvella::diarization {

inline constexpr std::uint32_t WINDOW_SECONDS = 10;
inline constexpr std::int64_t FRAME_STEP = 270;
inline constexpr std::int64_t FIRST_FRAME_OFFSET = 721;

struct SpeechSegment {
  double start = 0.0;  // seconds from the beginning of the recording
  double end = 0.0;    // seconds
  std::vector<std::int16_t> samples;  // a copy of the samples the segment covers
};

// A window (or the rest of one) was lost; the sequence goes on with the next window.
struct SegmentationError {
  std::string message;
};

struct SegmentationEnd {};

using SegmentationItem = std::variant<SpeechSegment, SegmentationError, SegmentationEnd>;

// The index of the highest score, where a later score takes over unless the
// current maximum is strictly greater: ties (and NaN comparisons) go to the
// later index. An empty list fails with "sub_row should not be empty".
Result<std::size_t, std::string> argmax_class(std::span<const float> scores);

struct SegmenterSettings {
  std::size_t threads = DEFAULT_INTRA_OP_THREADS;  // the session's intra-op threads
  std::size_t window_batch = 1;                    // windows per run, at least one
};

class SpeechSegmenter {
 public:
  // One segment, one window error, or the end (repeated on every later call).
  SegmentationItem next();

  SpeechSegmenter(SpeechSegmenter&&) noexcept = default;
  SpeechSegmenter& operator=(SpeechSegmenter&&) noexcept = default;

 private:
  friend Result<SpeechSegmenter, std::string> segment_speech(std::vector<std::int16_t>&&, std::uint32_t,
                                                             const std::filesystem::path&, DiarizationProvider,
                                                             const SegmenterSettings&);
  SpeechSegmenter(Ort::Session session, std::string input_name, std::vector<std::string> output_names,
                  std::vector<std::int16_t> samples, std::uint32_t sample_rate, std::size_t window_batch);

  // Runs the model on the next window or batch of windows and applies their
  // frames. Returns the error text when a window (or its remainder) is lost.
  std::optional<std::string> process_next_windows();
  std::optional<std::string> process_window(std::size_t index);
  // Whether the batch ran and its frames were applied; nothing is applied otherwise.
  bool process_batch(std::size_t first, std::size_t count);
  // The runtime's outputs for `count` windows from `first`, or the error text.
  Result<std::vector<Ort::Value>, std::string> run_windows(std::size_t first, std::size_t count);
  void apply_window_frames(std::size_t index, const float* scores, std::size_t frames, std::size_t classes);
  void apply_frame(std::size_t class_index, std::int64_t position);
  void close_run(std::int64_t end_position);

  Ort::Session session_;
  std::string input_name_;
  std::vector<std::string> output_names_;
  std::optional<std::size_t> scores_output_;  // index into output_names_; none: no output holds the scores
  // The recording, unpadded: the last window's zeros are added as it is run.
  std::vector<std::int16_t> audio_;
  std::uint32_t sample_rate_;
  std::size_t window_len_;
  std::size_t next_window_ = 0;
  std::size_t window_count_;
  std::size_t window_batch_;
  std::size_t alone_until_ = 0;  // windows before this index run one at a time (their batch failed)
  bool in_speech_ = false;
  std::int64_t run_start_ = 0;
  std::int64_t after_last_frame_ = FIRST_FRAME_OFFSET;  // where an open run ends if nothing follows
  std::deque<SpeechSegment> finished_;
  bool done_ = false;
};

// The model's scores, float32 [batch, frames, classes] (class 0: no speech),
// are read from its output named "output", or from its only output when it
// has just one under another name. A model with several outputs, none named
// "output", fails every window with "Output tensor error: Output tensor not
// found".
//
// Opens the model (open_model_session) and prepares the windows: the samples
// are taken as if padded with zeros to a whole number of windows of
// sample_rate * 10 samples (a length that is already a multiple gets one
// extra window of zeros). Error: the session's error text, or the sample rate
// being zero.
Result<SpeechSegmenter, std::string> segment_speech(std::span<const std::int16_t> samples,
                                                    std::uint32_t sample_rate,
                                                    const std::filesystem::path& model,
                                                    DiarizationProvider provider,
                                                    const SegmenterSettings& settings = {});
// The same, keeping the samples given instead of a copy of them.
Result<SpeechSegmenter, std::string> segment_speech(std::vector<std::int16_t>&& samples,
                                                    std::uint32_t sample_rate,
                                                    const std::filesystem::path& model,
                                                    DiarizationProvider provider,
                                                    const SegmenterSettings& settings = {});

}  // namespace orvella::diarization
