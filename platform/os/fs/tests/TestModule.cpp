// A module with one export, loaded by the module search tests.
extern "C" __attribute__((visibility("default"))) int PlatFsTestAnswer() { return 42; }
