// A stand-in for the ONNX Runtime library, opened by the runtime loader's
// tests through ORT_DYLIB_PATH.
//
// STAND_IN_ORT_VERSION: the version string it reports (default "1.16.3").
// STAND_IN_ORT_FORWARD: when set, the API table is the one of the real
//   runtime (found by the system loader), so sessions work; otherwise the
//   stand-in has no API table to give.

#include <dlfcn.h>

#include <cstdlib>

#include <onnxruntime_c_api.h>

namespace {

const char* stand_in_version() noexcept {
  const char* version = std::getenv("STAND_IN_ORT_VERSION");
  return version ? version : "1.16.3";
}

const OrtApi* stand_in_api(uint32_t version) noexcept {
  if (!std::getenv("STAND_IN_ORT_FORWARD")) return nullptr;
  void* real = dlopen("libonnxruntime.so", RTLD_NOW | RTLD_LOCAL);
  if (!real) return nullptr;
  auto real_base = reinterpret_cast<const OrtApiBase* (*)()>(dlsym(real, "OrtGetApiBase"));
  return real_base ? real_base()->GetApi(version) : nullptr;
}

const OrtApiBase stand_in_base{&stand_in_api, &stand_in_version};

}  // namespace

extern "C" const OrtApiBase* ORT_API_CALL OrtGetApiBase(void) NO_EXCEPTION { return &stand_in_base; }
