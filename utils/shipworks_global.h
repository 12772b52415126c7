#pragma once

// The library is built with hidden visibility; this marks the API the program uses.
#define SHIPWORKS_EXPORT __attribute__((visibility("default")))

// The engine's internals, exported only from builds that carry the tests (they reach into every
// layer); the program's own build keeps them hidden.
#ifdef SHIPWORKS_TEST_EXPORTS
#define SHIPWORKS_AUTOTEST_EXPORT SHIPWORKS_EXPORT
#else
#define SHIPWORKS_AUTOTEST_EXPORT
#endif
