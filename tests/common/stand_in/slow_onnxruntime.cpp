// The real ONNX Runtime (found by the system loader), each model run taking
// at least SLOW_ORT_RUN_MS milliseconds longer (default 2).
//
// With the tiny generated models a job finishes faster than a client polls
// it; opened through ORT_DYLIB_PATH, this gives the page's tests a job that
// lasts long enough to be watched, reloaded and canceled on any machine.

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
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
  std::this_thread::sleep_for(delay);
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
