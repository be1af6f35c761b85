/*
 * Checks how a requested Device is turned into a concrete choice for each use. resolve replaces
 * Auto with the platform default for transcription or diarization. transcription_provider_for and
 * diarization_provider_for return the provider to run and log what was chosen. logged_while
 * captures standard output while a call runs and strips each line's leading stamp, so the log
 * lines can be compared exactly.
 */
#include "src/app/config.h"

#include <string>

#include <gtest/gtest.h>

#include "common/log.h"

namespace orvella {
namespace {

// Log lines written while `action` runs, without their time stamps.
template <class Action>
std::string logged_while(Action&& action) {
  // Logging is re-initialised at info level on every call, so both the INFO and the WARN lines
  // from the provider functions reach the captured output.
  log::init(*log::Filter::parse("info"), false);
  ::testing::internal::CaptureStdout();
  action();
  std::string raw = ::testing::internal::GetCapturedStdout();
  std::string lines;
  // Splits the output at '\n'. Once the last line is consumed, start equals raw.size() and the
  // loop ends without producing an extra empty line. A final line with no '\n' still gets one
  // appended.
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find('\n', start);
    if (end == std::string::npos) end = raw.size();
    std::string line = raw.substr(start, end - start);
    size_t stamp_end = line.find(' ');
    // Only the text up to the first space is dropped. That is why each expected line still begins
    // with a space before the level. A line with no space is kept whole.
    lines += (stamp_end == std::string::npos ? line : line.substr(stamp_end + 1)) + "\n";
    start = end + 1;
  }
  return lines;
}

// Explicit devices pass through unchanged for both uses. Auto becomes Cpu for transcription on
// every platform. For diarization it becomes Coreml on Apple builds and Cpu elsewhere.
TEST(DeviceResolution, AutoBecomesThePlatformDefaultOfEachUse) {
  for (Device d : {Device::Cpu, Device::Coreml, Device::Cuda, Device::Directml}) {
    EXPECT_EQ(resolve(d, DeviceUse::Transcription), d);
    EXPECT_EQ(resolve(d, DeviceUse::Diarization), d);
  }
  EXPECT_EQ(resolve(Device::Auto, DeviceUse::Transcription), Device::Cpu);
#if defined(__APPLE__)
  EXPECT_EQ(resolve(Device::Auto, DeviceUse::Diarization), Device::Coreml);
#else
  EXPECT_EQ(resolve(Device::Auto, DeviceUse::Diarization), Device::Cpu);
#endif
}

// For transcription, CoreML maps to its own provider. Cuda and Directml come back as Cpu, and
// after the INFO line a WARN line says so.
TEST(DeviceResolution, TranscriptionProviderAndLogLines) {
  struct Case {
    Device requested;
    asr::ExecutionProvider provider;
    std::string log;
  };
  const Case cases[] = {
      {Device::Auto, asr::ExecutionProvider::Cpu,
       " INFO orvella::config: Transcription device: auto -> Cpu (platform default)\n"},
      {Device::Cpu, asr::ExecutionProvider::Cpu, " INFO orvella::config: Transcription device: Cpu\n"},
      {Device::Coreml, asr::ExecutionProvider::CoreML, " INFO orvella::config: Transcription device: Coreml\n"},
      {Device::Cuda, asr::ExecutionProvider::Cpu,
       " INFO orvella::config: Transcription device: Cuda\n"
       " WARN orvella::config: CUDA not compiled in, falling back to CPU for transcription\n"},
      {Device::Directml, asr::ExecutionProvider::Cpu,
       " INFO orvella::config: Transcription device: Directml\n"
       " WARN orvella::config: DirectML not compiled in, falling back to CPU for transcription\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(device_name(c.requested));
    // The provider is value-initialised first, so the comparison checks what the lambda assigned.
    asr::ExecutionProvider provider{};
    // The lambda captures by reference, so the returned provider is written to the local variable.
    std::string log = logged_while([&] { provider = transcription_provider_for(c.requested); });
    EXPECT_EQ(provider, c.provider);
    EXPECT_EQ(log, c.log);
  }
}

// Nothing is said about CUDA or DirectML here: the diarization library warns
// each time it creates a session.
TEST(DeviceResolution, DiarizationProviderAndLogLines) {
  using diarization::DiarizationProvider;
  struct Case {
    Device requested;
    DiarizationProvider provider;
    std::string log;
  };
  // Every explicit device maps straight to its own diarization provider, and only the one INFO
  // line is logged.
  const Case cases[] = {
#if defined(__APPLE__)
      {Device::Auto, DiarizationProvider::CoreML,
       " INFO orvella::config: Diarization device: auto -> Coreml (platform default)\n"},
#else
      // No CoreML to fall back from: the start says what runs.
      {Device::Auto, DiarizationProvider::Cpu, " INFO orvella::config: Diarization device: auto -> Cpu (platform default)\n"},
#endif
      {Device::Cpu, DiarizationProvider::Cpu, " INFO orvella::config: Diarization device: Cpu\n"},
      {Device::Coreml, DiarizationProvider::CoreML, " INFO orvella::config: Diarization device: Coreml\n"},
      {Device::Cuda, DiarizationProvider::Cuda, " INFO orvella::config: Diarization device: Cuda\n"},
      {Device::Directml, DiarizationProvider::DirectML, " INFO orvella::config: Diarization device: Directml\n"},
  };
  // Each case is traced by its device name, so a failure shows which request went wrong.
  for (const auto& c : cases) {
    SCOPED_TRACE(device_name(c.requested));
    DiarizationProvider provider{};
    std::string log = logged_while([&] { provider = diarization_provider_for(c.requested); });
    EXPECT_EQ(provider, c.provider);
    EXPECT_EQ(log, c.log);
  }
}

}  // namespace
}  // namespace orvella
