#pragma once

#if defined(SHIPWORKS_LIBRARY)
#define SHIPWORKS_EXPORT __attribute__((visibility("default")))
#else
#define SHIPWORKS_EXPORT __attribute__((visibility("default")))
#endif
