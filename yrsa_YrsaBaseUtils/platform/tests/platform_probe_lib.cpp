// Stand-in shared library for the loading tests.
extern "C" __attribute__((visibility("default"))) int platform_probe_answer() { return 42; }
