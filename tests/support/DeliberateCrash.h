#pragma once

#include <QtTest>

// In a checking build (HV_SANITIZE) the sanitizer's runtime takes the fatal signals and reports a
// deliberate fault as a finding before the program's own crash handler could see it: test
// functions that crash a program on purpose do not run there.
#ifdef HV_SANITIZED
#define HV_SKIP_IN_CHECKING_BUILD() QSKIP("a checking build's sanitizer takes the fatal signals")
#else
#define HV_SKIP_IN_CHECKING_BUILD() \
    do {                            \
    } while (false)
#endif
