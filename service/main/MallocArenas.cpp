/*
 * Works out the glibc malloc arena limit and applies it. ArenaLimitFromEnvironment reads the two
 * environment variables. VdmMain_CapMallocArenas falls back to kVdmMallocArenaMax and applies the
 * result through mallopt. ArenaLimitText formats the outcome for the log.
 */
#include "main/MallocArenas.h"

#include <malloc.h>

#include <climits>
#include <cstdlib>
#include <string_view>

namespace {

// A decimal of 1 or more, at most INT_MAX; 0 for anything else.
int ArenaCount(std::string_view text) {
    if (text.empty()) return 0;
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
        // Clamping at each digit keeps a long run of digits from overflowing: "99999999999" gives
        // INT_MAX.
        if (value > INT_MAX) value = INT_MAX;
    }
    return static_cast<int>(value);
}

}  // namespace

VdmArenaLimit ArenaLimitFromEnvironment(const char* mallocArenaMax, const char* glibcTunables) {
    VdmArenaLimit found;
    if (glibcTunables != nullptr) {
        constexpr std::string_view kName = "glibc.malloc.arena_max=";
        std::string_view rest = glibcTunables;
        // Every pair that counts overwrites `found`, so the last one wins:
        // "glibc.malloc.arena_max=4:glibc.malloc.arena_max=0" gives 4, because 0 is not counted.
        while (!rest.empty()) {
            const size_t colon = rest.find(':');
            const std::string_view pair = rest.substr(0, colon);
            if (pair.substr(0, kName.size()) == kName) {
                if (const int count = ArenaCount(pair.substr(kName.size())); count > 0) found = {count, "GLIBC_TUNABLES"};
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    // MALLOC_ARENA_MAX is read only when no tunable set a limit.
    if (found.limit == 0 && mallocArenaMax != nullptr) {
        if (const int count = ArenaCount(mallocArenaMax); count > 0) found = {count, "MALLOC_ARENA_MAX"};
    }
    return found;
}

VdmArenaLimit VdmMain_CapMallocArenas() {
    VdmArenaLimit limit = ArenaLimitFromEnvironment(std::getenv("MALLOC_ARENA_MAX"), std::getenv("GLIBC_TUNABLES"));
    if (limit.limit == 0) limit = {kVdmMallocArenaMax, nullptr};
    // mallopt returns 1 on success; any other result reports no limit at all.
    if (::mallopt(M_ARENA_MAX, limit.limit) != 1) return {};
    return limit;
}

std::string ArenaLimitText(const VdmArenaLimit& limit) {
    if (limit.limit == 0) return "malloc arena limit: none (the allocator takes no limit)";
    return "malloc arena limit: " + std::to_string(limit.limit) +
           (limit.source == nullptr ? std::string(" (the service's own)") : std::string(" (set by ") + limit.source + ")");
}
