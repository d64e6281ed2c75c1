#include "core/src/platform/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace glimmerbox_core::platform {

void cap_malloc_arenas() {
#if defined(__GLIBC__)
  // mallopt only refuses a parameter it doesn't know; M_ARENA_MAX has been known since 2.10.
  (void)::mallopt(M_ARENA_MAX, kMallocArenaMax);
#endif
}

}  // namespace glimmerbox_core::platform
