// The real ONNX Runtime (found by the system loader), each model run taking
// at least SLOW_ORT_RUN_MS milliseconds longer (default 2).
//
// With the tiny generated models a job finishes faster than a client polls
// it; opened through ORT_DYLIB_PATH, this gives the page's tests a job that
// lasts long enough to be watched, reloaded and canceled on any machine.
//
// With POISON_ORT_FRAMES set, a run whose "length" input (the recognizer's
// frame count, about 100 a second of audio) is at least that many aborts the
// whole process: a recording that crashes the server each time it is run.

#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <onnxruntime_c_api.h>

namespace {

const OrtApiBase* real_base() noexcept {
  static const OrtApiBase* base = [] () -> const OrtApiBase* {
    void* real = dlopen("libonnxruntime.so", RTLD_NOW | RTLD_LOCAL);
    if (!real) return nullptr;
    auto entry = reinterpret_cast<const OrtApiBase* (*)()>(dlsym(real, "OrtGetApiBase"));
    return entry ? entry() : nullptr;
  }();
  return base;
}

std::chrono::milliseconds run_delay() noexcept {
  const char* text = std::getenv("SLOW_ORT_RUN_MS");
  return std::chrono::milliseconds(text ? std::atoi(text) : 2);
}

// 0: nothing is poison.
std::int64_t poison_frames() noexcept {
  const char* text = std::getenv("POISON_ORT_FRAMES");
  return text ? std::atoll(text) : 0;
}

// The real runtime's table, once it was asked for (the runtime is asked for
// one version only).
const OrtApi*& real_api() noexcept {
  static const OrtApi* api = nullptr;
  return api;
}

OrtStatus* ORT_API_CALL slow_run(OrtSession* session, const OrtRunOptions* options, const char* const* input_names,
                                 const OrtValue* const* inputs, size_t input_count, const char* const* output_names,
                                 size_t output_count, OrtValue** outputs) NO_EXCEPTION {
  static const auto delay = run_delay();
  static const auto poison = poison_frames();
  std::this_thread::sleep_for(delay);
  for (size_t i = 0; poison > 0 && i < input_count; ++i) {
    if (std::strcmp(input_names[i], "length") != 0) continue;
    void* data = nullptr;
    if (real_api()->GetTensorMutableData(const_cast<OrtValue*>(inputs[i]), &data) == nullptr && data &&
        *static_cast<const std::int64_t*>(data) >= poison)
      std::abort();
  }
  return real_api()->Run(session, options, input_names, inputs, input_count, output_names, output_count, outputs);
}

const OrtApi* slow_api(uint32_t version) noexcept {
  const OrtApiBase* base = real_base();
  const OrtApi* real = base ? base->GetApi(version) : nullptr;
  if (!real) return nullptr;
  static OrtApi slowed = [real] {
    real_api() = real;
    OrtApi copy = *real;
    copy.Run = &slow_run;
    return copy;
  }();
  return &slowed;
}

const char* slow_version() noexcept {
  const OrtApiBase* base = real_base();
  return base ? base->GetVersionString() : "0.0.0";
}

const OrtApiBase slow_base{&slow_api, &slow_version};

}  // namespace

extern "C" const OrtApiBase* ORT_API_CALL OrtGetApiBase(void) NO_EXCEPTION { return &slow_base; }
