// ONNX Runtime allocates a few bytes while it sets itself up and never frees
// them; the runtime stays loaded for the whole process by design. The library
// has no frame pointers, so the recorded allocation stack ends inside it and
// can only be matched by the library's name.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
