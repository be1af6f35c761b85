// A shared library that opens fine but is not ONNX Runtime: it lacks the
// runtime's entry point.

extern "C" int orvella_stand_in_marker() { return 42; }
