#pragma once
// Whether this build runs under the sanitizers. Their runtime needs file descriptors of its own:
// the undefined-behaviour check of an object's dynamic type probes memory through a pipe, and
// reports a sound object as "invalid vptr" when no descriptor is left for it. A test that uses up
// the process's descriptors on purpose therefore runs only in the plain build.

namespace glimmerbox_test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace glimmerbox_test
