#pragma once

// The library is built with hidden visibility; this marks its exported API.
#define SHIPWORKS_EXPORT __attribute__((visibility("default")))
