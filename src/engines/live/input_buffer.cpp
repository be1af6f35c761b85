/*
 * Keeps a live session's audio in one sample vector indexed by session sample numbers. base_ is
 * the session index of samples_[0], decided_ marks the end of the frames the detector has judged,
 * and floor_ is the earliest start an utterance may take. Bytes flow from the decoder to the
 * resampler and then to take, which feeds whole detector frames to frame_decided. That step opens
 * speech once enough recent frames are voiced and closes it after enough silence or at
 * MAX_UTTERANCE_MS. cut moves an utterance's samples out and advances base_; clear and commit move
 * every position to total_samples_.
 */
#include "src/engines/live/input_buffer.h"

#include <algorithm>
#include <utility>

#include "common/sample_rate.h"

namespace orvella::live {
namespace {

// Converts the millisecond settings into sample counts.
constexpr std::uint64_t SAMPLES_PER_MS = SAMPLE_RATE / 1000;

}  // namespace

// Buckets of width 0.25: the default 0.5 gives 2, and anything from 0.75 up gives 3.
int aggressiveness_for(double threshold) noexcept {
  if (threshold < 0.25) return 0;
  if (threshold < 0.5) return 1;
  if (threshold < 0.75) return 2;
  return 3;
}

Result<InputBuffer, std::string> InputBuffer::create(InputFormat format, std::optional<TurnDetection> turns) {
  auto resampler = Resampler::create(format.rate);
  if (!resampler) return fail(std::move(resampler).error());
  return InputBuffer(format, turns, std::move(*resampler));
}

InputBuffer::InputBuffer(InputFormat format, std::optional<TurnDetection> turns, Resampler resampler)
    : decoder_(format), resampler_(std::move(resampler)), turns_(turns) {
  if (turns_) detector_.emplace(aggressiveness_for(turns_->threshold));
}

Result<void, std::string> InputBuffer::reconfigure(InputFormat format, std::optional<TurnDetection> turns) {
  // When the settings are unchanged nothing is reset, and the buffered audio survives.
  if (format == decoder_.format() && turns == turns_) return {};
  clear();
  // The resampler is kept when only other settings change; clear() has already flushed it.
  if (format.rate != resampler_.input_rate()) {
    auto resampler = Resampler::create(format.rate);
    if (!resampler) return fail(std::move(resampler).error());
    resampler_ = std::move(*resampler);
  }
  decoder_ = Decoder(format);
  // The detector is rebuilt only for new turn settings, because its aggressiveness depends on the
  // threshold.
  if (turns != turns_) {
    turns_ = turns;
    detector_.reset();
    if (turns_) detector_.emplace(aggressiveness_for(turns_->threshold));
  }
  return {};
}

std::vector<BufferEvent> InputBuffer::append(std::span<const std::uint8_t> bytes) {
  std::vector<BufferEvent> events;
  const auto decoded = decoder_.decode(bytes);
  const auto resampled = resampler_.process(decoded);
  take(resampled, events);
  return events;
}

void InputBuffer::take(std::span<const float> samples, std::vector<BufferEvent>& events) {
  // Samples are stored before detection, so every frame can be read out of samples_ by its session
  // index.
  samples_.insert(samples_.end(), samples.begin(), samples.end());
  total_samples_ += samples.size();
  if (!detector_) return;
  // Only whole frames are judged; a partial frame waits in samples_ for the next append.
  while (decided_ + VAD_FRAME_SAMPLES <= total_samples_) {
    const auto frame = std::span<const float>(samples_).subspan(decided_ - base_, VAD_FRAME_SAMPLES);
    const bool voiced = detector_->voiced(frame);
    decided_ += VAD_FRAME_SAMPLES;
    frame_decided(voiced, events);
  }
  // Trimming happens only outside speech, so an utterance in progress keeps all of its samples.
  if (!in_speech_) trim_before_speech();
}

void InputBuffer::frame_decided(bool voiced, std::vector<BufferEvent>& events) {
  recent_.push_back(voiced);
  // recent_ is a sliding window of the last ONSET_FRAMES decisions.
  if (recent_.size() > ONSET_FRAMES) recent_.erase(recent_.begin());
  if (!in_speech_) {
    if (static_cast<std::size_t>(std::count(recent_.begin(), recent_.end(), true)) < ONSET_VOICED) return;
    // The window's frames end at decided_, so this is the session sample where the first of them
    // begins.
    const std::uint64_t window_start = decided_ - recent_.size() * VAD_FRAME_SAMPLES;
    const auto first_voiced = static_cast<std::uint64_t>(std::find(recent_.begin(), recent_.end(), true) - recent_.begin());
    const std::uint64_t onset = window_start + first_voiced * VAD_FRAME_SAMPLES;
    const std::uint64_t padding = std::uint64_t{turns_->prefix_padding_ms} * SAMPLES_PER_MS;
    // The start is onset minus padding, never earlier than the last utterance's end (floor_) or
    // audio already trimmed (base_). The conditional avoids unsigned wrap-around: onset 3200 with
    // padding 4800 gives 0, which is then raised to floor_ or base_.
    speech_start_ = std::max({floor_, base_, onset > padding ? onset - padding : 0});
    in_speech_ = true;
    silent_frames_ = 0;
    events.push_back(SpeechStarted{ms(speech_start_)});
    return;
  }
  // A voiced frame restarts the silence count.
  silent_frames_ = voiced ? 0 : silent_frames_ + 1;
  // The default 500 ms is 8000 samples at 16 per ms. The utterance ends at decided_, so the
  // trailing silence stays in it.
  if (silent_frames_ * VAD_FRAME_SAMPLES >= std::uint64_t{turns_->silence_duration_ms} * SAMPLES_PER_MS) {
    events.push_back(SpeechStopped{cut(decided_)});
    in_speech_ = false;
    // Clearing the window makes the next onset need fresh voiced frames, not ones from the speech
    // just ended.
    recent_.clear();
    return;
  }
  // speech_start_ includes the prefix padding, so the padding counts toward the limit.
  if (decided_ - speech_start_ >= std::uint64_t{MAX_UTTERANCE_MS} * SAMPLES_PER_MS) {
    // Speech without a pause this long is cut here and goes on as a new utterance.
    events.push_back(SpeechStopped{cut(decided_)});
    // The next utterance begins exactly at the cut with no padding, and cut has already moved
    // base_ and floor_ there.
    speech_start_ = decided_;
    events.push_back(SpeechStarted{ms(speech_start_)});
  }
}

Utterance InputBuffer::cut(std::uint64_t end) {
  Utterance utterance{ms(speech_start_), ms(end), {}};
  // The offsets are relative to base_; this needs base_ <= speech_start_ <= end <= base_ +
  // samples_.size().
  const auto from = samples_.begin() + static_cast<std::ptrdiff_t>(speech_start_ - base_);
  const auto to = samples_.begin() + static_cast<std::ptrdiff_t>(end - base_);
  utterance.samples.assign(from, to);
  // Everything before end is erased, including audio before speech_start_. Moving base_ and floor_
  // to end keeps later utterances from overlapping this one.
  samples_.erase(samples_.begin(), to);
  base_ = end;
  floor_ = end;
  return utterance;
}

void InputBuffer::trim_before_speech() {
  // Before speech only the padding an utterance may begin with, and the
  // frames an onset looks back on, are worth keeping.
  const std::uint64_t keep =
      std::uint64_t{turns_->prefix_padding_ms} * SAMPLES_PER_MS + ONSET_FRAMES * VAD_FRAME_SAMPLES;
  // Early in the session there is nothing older than the kept span.
  if (decided_ <= keep) return;
  const std::uint64_t from = decided_ - keep;
  // Audio before from has already been erased.
  if (from <= base_) return;
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(from - base_));
  base_ = from;
}

std::optional<Utterance> InputBuffer::commit() {
  // The resampler's held-back tail is flushed first so it ends up in the utterance.
  const auto tail = resampler_.flush();
  samples_.insert(samples_.end(), tail.begin(), tail.end());
  total_samples_ += tail.size();
  // Outside speech the utterance is the whole buffer from base_; without turn detection that is
  // everything since the last cut or clear.
  const std::uint64_t start = in_speech_ ? speech_start_ : base_;
  std::optional<Utterance> utterance;
  // An empty buffer yields no utterance, but clear still runs.
  if (total_samples_ > start) {
    speech_start_ = start;
    utterance = cut(total_samples_);
  }
  clear();
  return utterance;
}

void InputBuffer::clear() {
  // What the resampler still holds is dropped too, but counted: session time
  // is all the audio the client sent.
  total_samples_ += resampler_.flush().size();
  decoder_.reset();
  samples_.clear();
  // Every position moves to the end, so none points into the emptied vector.
  base_ = total_samples_;
  decided_ = total_samples_;
  floor_ = total_samples_;
  recent_.clear();
  in_speech_ = false;
  silent_frames_ = 0;
}

std::span<const float> InputBuffer::speech_so_far() const {
  if (!in_speech_) return {};
  // This runs from the utterance's start to the last buffered sample, undecided partial frames
  // included; the span is valid only until the buffer next changes.
  return std::span<const float>(samples_).subspan(speech_start_ - base_);
}

}  // namespace orvella::live
