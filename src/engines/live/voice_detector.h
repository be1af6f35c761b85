#pragma once
// Whether a 10 ms frame of 16 kHz audio holds speech: WebRTC's voice activity
// detector (a Gaussian mixture over six frequency bands that adapts to the
// background), from Debian's webrtc-audio-processing, through its audio
// processing module with nothing else switched on.

#include <cstdint>
#include <memory>
#include <span>

namespace orvella::live {

inline constexpr std::size_t VAD_FRAME_SAMPLES = 160;  // 10 ms at 16 kHz

class VoiceDetector {
 public:
  // How readily a frame counts as speech: 0 most readily (least speech
  // lost, most noise taken), 3 least readily.
  explicit VoiceDetector(int aggressiveness);
  ~VoiceDetector();
  VoiceDetector(VoiceDetector&&) noexcept;
  VoiceDetector& operator=(VoiceDetector&&) noexcept;

  // `frame` holds VAD_FRAME_SAMPLES samples in [-1, 1).
  bool voiced(std::span<const float> frame);

 private:
  struct Module;
  std::unique_ptr<Module> module_;
};

}  // namespace orvella::live
