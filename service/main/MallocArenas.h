#pragma once
// The allocator's arena cap of the service program. glibc gives a thread that finds the arenas in
// use a new arena of its own, up to eight per processor, and keeps every arena's freed memory for
// later use by whichever thread lands there. A capture starts new threads (the driver's worker and
// frame threads, the preview and result channels) and each allocates the capture's large image
// buffers: capture after capture they land in yet another arena, and the service's resident memory
// grows by the size of those buffers for a long time. Two arenas keep it flat after the first few
// captures at the same processor time.

#include <string>

// The arena limit the service sets at its start.
constexpr int kVdmMallocArenaMax = 2;

// An arena limit and where it comes from.
struct VdmArenaLimit {
    int limit = 0;                 // 0: none
    const char* source = nullptr;  // "GLIBC_TUNABLES" or "MALLOC_ARENA_MAX"; null: the service's own
};

// The arena limit the environment sets: a decimal of 1 or more (digits only; larger than int's
// range counts as int's maximum) as the value of MALLOC_ARENA_MAX or of the glibc.malloc.arena_max
// tunable among the colon-separated name=value pairs of GLIBC_TUNABLES. The tunable goes before
// MALLOC_ARENA_MAX, and the last tunable that counts goes before earlier ones, as in glibc. Other
// values (empty, 0, words) are no limit: glibc ignores them and would run without one. Either
// variable may be null (not set). Limit 0 when the environment sets none.
VdmArenaLimit ArenaLimitFromEnvironment(const char* mallocArenaMax, const char* glibcTunables);

// Sets the arena limit: the environment's when it sets one (see above), else kVdmMallocArenaMax.
// The value is set through mallopt also when it comes from the environment, so the limit in force
// is the one returned whatever forms glibc itself reads. Called first in main, before any thread
// starts, so that no thread has taken an arena of its own beyond the limit. Limit 0 when the
// allocator does not take one (as under AddressSanitizer).
VdmArenaLimit VdmMain_CapMallocArenas();

// The limit for the log: "malloc arena limit: 2 (the service's own)", "malloc arena limit: 3 (set
// by MALLOC_ARENA_MAX)", "malloc arena limit: none (the allocator takes no limit)".
std::string ArenaLimitText(const VdmArenaLimit& limit);
