// A module holding nothing but a marker: the tests of who keeps a module loaded ask with
// an address inside it.
extern "C" __attribute__((visibility("default"))) int keptModuleMarker() { return 42; }
