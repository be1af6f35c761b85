/*
 * Turns the user's device settings into each engine's execution provider. The *_provider_for
 * functions resolve Auto to the platform default, log the choice, then pass the resolved device to
 * the to_* converters. The converters resolve once more, so they also accept Auto when called
 * directly.
 */
#include "src/app/config.h"

#include "common/log.h"

namespace orvella {
Device resolve(Device requested, DeviceUse use) {
  // An explicit choice passes through unchanged, even CoreML on systems other than Apple's; only
  // Auto is mapped.
  if (requested != Device::Auto) return requested;
  // CoreML exists on Apple's systems only; elsewhere it would only fall back.
#if defined(__APPLE__)
  return use == DeviceUse::Transcription ? Device::Cpu : Device::Coreml;
#else
  (void)use;
  return Device::Cpu;
#endif
}

asr::ExecutionProvider to_execution_provider(Device resolved) {
  // Resolving again makes an Auto given here yield Cpu, while an already resolved device comes
  // back as it is.
  switch (resolve(resolved, DeviceUse::Transcription)) {
    case Device::Coreml:
      return asr::ExecutionProvider::CoreML;
    case Device::Cuda:
      log::warn(CONFIG_TARGET, "CUDA not compiled in, falling back to CPU for transcription");
      return asr::ExecutionProvider::Cpu;
    case Device::Directml:
      log::warn(CONFIG_TARGET, "DirectML not compiled in, falling back to CPU for transcription");
      return asr::ExecutionProvider::Cpu;
    case Device::Cpu:
    // resolve never returns Auto, so this case only completes the switch; both reach the Cpu
    // return below.
    case Device::Auto:
      break;
  }
  return asr::ExecutionProvider::Cpu;
}

diarization::DiarizationProvider to_diarization_provider(Device resolved) {
  switch (resolve(resolved, DeviceUse::Diarization)) {
    case Device::Cpu: return diarization::DiarizationProvider::Cpu;
    case Device::Cuda: return diarization::DiarizationProvider::Cuda;
    case Device::Directml: return diarization::DiarizationProvider::DirectML;
    // These reach the CoreML return below, with no fallback logged here.
    case Device::Coreml:
    case Device::Auto:
      break;
  }
  return diarization::DiarizationProvider::CoreML;
}

asr::ExecutionProvider transcription_provider_for(Device requested) {
  Device resolved = resolve(requested, DeviceUse::Transcription);
  // Testing the requested value rather than the resolved one lets the log mark a choice made by
  // the platform default.
  if (requested == Device::Auto)
    log::info(CONFIG_TARGET, "Transcription device: auto -> {} (platform default)", device_name(resolved));
  else
    log::info(CONFIG_TARGET, "Transcription device: {}", device_name(requested));
  return to_execution_provider(resolved);
}

diarization::DiarizationProvider diarization_provider_for(Device requested) {
  Device resolved = resolve(requested, DeviceUse::Diarization);
  if (requested == Device::Auto)
    log::info(CONFIG_TARGET, "Diarization device: auto -> {} (platform default)", device_name(resolved));
  else
    log::info(CONFIG_TARGET, "Diarization device: {}", device_name(requested));
  return to_diarization_provider(resolved);
}

}  // namespace orvella
