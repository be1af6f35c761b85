// ONNX Runtime makes a small allocation while it creates the process-wide
// environment and never frees it; the environment lives as long as the
// process by design. The library is built without frame pointers, so the
// recorded allocation stack ends inside it and can only be matched by the
// library's name.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
