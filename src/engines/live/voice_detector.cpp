/*
 * Wraps WebRTC's audio processing module with only voice detection enabled. The constructor sets
 * up 10 ms frames of 16 kHz mono and maps aggressiveness to a likelihood setting. voiced converts
 * each float frame to 16-bit samples in one reused AudioFrame, runs it through the module and
 * reads back its verdict. The detector adapts from call to call, so each verdict depends on the
 * frames fed before it.
 */
#include "src/engines/live/voice_detector.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include "common/sample_rate.h"

namespace orvella::live {

struct VoiceDetector::Module {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  webrtc::AudioFrame frame;
};

namespace {

webrtc::VoiceDetection::Likelihood likelihood_for(int aggressiveness) {
  // Out-of-range values are clamped, so -1 acts as 0 and 7 as 3; a higher aggressiveness asks for
  // a lower likelihood.
  switch (std::clamp(aggressiveness, 0, 3)) {
    case 0: return webrtc::VoiceDetection::kHighLikelihood;
    case 1: return webrtc::VoiceDetection::kModerateLikelihood;
    case 2: return webrtc::VoiceDetection::kLowLikelihood;
    default: return webrtc::VoiceDetection::kVeryLowLikelihood;
  }
}

}  // namespace

VoiceDetector::VoiceDetector(int aggressiveness) : module_(std::make_unique<Module>()) {
  module_->apm.reset(webrtc::AudioProcessing::Create());
  if (!module_->apm) throw std::runtime_error("cannot create WebRTC's audio processing module");
  auto* detection = module_->apm->voice_detection();
  if (detection->Enable(true) != webrtc::AudioProcessing::kNoError ||
      detection->set_likelihood(likelihood_for(aggressiveness)) != webrtc::AudioProcessing::kNoError ||
      detection->set_frame_size_ms(10) != webrtc::AudioProcessing::kNoError)
    throw std::runtime_error("cannot set up WebRTC's voice activity detector");
  module_->frame.sample_rate_hz_ = static_cast<int>(SAMPLE_RATE);
  module_->frame.num_channels_ = 1;
  module_->frame.samples_per_channel_ = VAD_FRAME_SAMPLES;
}

VoiceDetector::~VoiceDetector() = default;
VoiceDetector::VoiceDetector(VoiceDetector&&) noexcept = default;
VoiceDetector& VoiceDetector::operator=(VoiceDetector&&) noexcept = default;

bool VoiceDetector::voiced(std::span<const float> frame) {
  auto& out = module_->frame;
  for (std::size_t i = 0; i < VAD_FRAME_SAMPLES; ++i) {
    // Short frames are padded with zeros and samples past VAD_FRAME_SAMPLES are ignored; 1.0
    // scales to 32768 and is clamped to 32767.
    const float value = i < frame.size() ? frame[i] : 0.0f;
    out.data_[i] = static_cast<std::int16_t>(std::clamp(std::lround(value * 32768.0f), -32768L, 32767L));
  }
  out.samples_per_channel_ = VAD_FRAME_SAMPLES;
  out.sample_rate_hz_ = static_cast<int>(SAMPLE_RATE);
  out.num_channels_ = 1;
  // A processing error counts as no voice rather than a failure.
  if (module_->apm->ProcessStream(&out) != webrtc::AudioProcessing::kNoError) return false;
  return module_->apm->voice_detection()->stream_has_voice();
}

}  // namespace orvella::live
