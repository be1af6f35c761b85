#pragma once
// From the user's device settings to the execution provider of each use.
// Both functions log the choice under the target "orvella::config".

#include <string_view>

#include "asr/session.h"
#include "diarization/session.h"
#include "src/app/device.h"

namespace orvella {

inline constexpr std::string_view CONFIG_TARGET = "orvella::config";

enum class DeviceUse { Transcription, Diarization };

// The given device unchanged unless it is Auto, which becomes the platform
// default of the use: Cpu for transcription; for diarization Coreml on
// Apple's systems and Cpu elsewhere.
Device resolve(Device requested, DeviceUse use);

// Recognizer provider for a resolved device. CUDA and DirectML are not built
// in: they give Cpu and log a WARN saying so.
asr::ExecutionProvider to_execution_provider(Device resolved);

// Diarization provider for a resolved device; logs nothing (the diarization
// library reports its fallbacks each time it creates a session).
diarization::DiarizationProvider to_diarization_provider(Device resolved);

// Logs "Transcription device: ..." (then any fallback WARN) and returns the provider.
asr::ExecutionProvider transcription_provider_for(Device requested);

// Logs "Diarization device: ..." and returns the provider.
diarization::DiarizationProvider diarization_provider_for(Device requested);

}  // namespace orvella
