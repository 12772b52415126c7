#pragma once

// A checking build (HV_SANITIZE) does the same work several times slower, as cmake's
// HV_CHECKING_SLOWDOWN says. Waits for work that takes real time (moving, hashing or checking
// many bytes) are stretched there; a wait that must pass quickly is left as it is.
namespace checkingbuild {
#if defined(__SANITIZE_THREAD__)
constexpr int slowdown = 8;
#elif defined(HV_SANITIZED)
constexpr int slowdown = 4;
#else
constexpr int slowdown = 1;
#endif

constexpr int scaledMs(int ms)
{
    return ms * slowdown;
}
} // namespace checkingbuild
