// A shared library that exports nothing a host looks for: stands in for a directory library
// without its entry points.
extern "C" __attribute__((visibility("default"))) int LodegateEmptyLibrary() { return 0; }
