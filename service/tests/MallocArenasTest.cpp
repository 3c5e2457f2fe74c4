// The allocator's arena cap of the service program: which settings of the environment count as
// the user's limit (those glibc itself takes), and the heaps the allocator then has under
// contending threads.
#include "main/MallocArenas.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

namespace {

struct EnvironmentCase {
    const char* mallocArenaMax;  // null: not set
    const char* glibcTunables;
    int limit;                   // 0: no limit of the user's
    const char* source;
};

TEST(MallocArenasTest, LimitFromTheEnvironment) {
    const EnvironmentCase cases[] = {
        {nullptr, nullptr, 0, nullptr},
        {"", nullptr, 0, nullptr},
        {"4", nullptr, 4, "MALLOC_ARENA_MAX"},
        {"12", nullptr, 12, "MALLOC_ARENA_MAX"},
        {"1", "", 1, "MALLOC_ARENA_MAX"},
        {"", "glibc.malloc.arena_max=3", 3, "GLIBC_TUNABLES"},
        {nullptr, "glibc.malloc.arena_max=8", 8, "GLIBC_TUNABLES"},
        {nullptr, "glibc.malloc.check=3:glibc.malloc.arena_max=1", 1, "GLIBC_TUNABLES"},
        {nullptr, "glibc.malloc.arena_max=1:glibc.malloc.check=3", 1, "GLIBC_TUNABLES"},
        {nullptr, "", 0, nullptr},
        {nullptr, "glibc.malloc.arena_test=4", 0, nullptr},
        {nullptr, "glibc.malloc.arena_max", 0, nullptr},
        {nullptr, "xglibc.malloc.arena_max=2", 0, nullptr},
        {nullptr, "glibc.malloc.tcache_count=0:", 0, nullptr},
        {nullptr, "glibc.malloc.check=3::glibc.malloc.arena_maximum=2", 0, nullptr},
        // Settings glibc ignores are no limit.
        {"0", nullptr, 0, nullptr},
        {"abc", nullptr, 0, nullptr},
        {"-1", nullptr, 0, nullptr},
        {nullptr, "glibc.malloc.arena_max=", 0, nullptr},
        {nullptr, "glibc.malloc.arena_max=0", 0, nullptr},
        // Only digits count.
        {"3abc", nullptr, 0, nullptr},
        {"0x3", nullptr, 0, nullptr},
        {" 3", nullptr, 0, nullptr},
        {"99999999999999999999", nullptr, INT_MAX, "MALLOC_ARENA_MAX"},
        // The tunable goes first, and the last tunable that counts.
        {"5", "glibc.malloc.arena_max=3", 3, "GLIBC_TUNABLES"},
        {"5", "glibc.malloc.arena_max=0", 5, "MALLOC_ARENA_MAX"},
        {"abc", "glibc.malloc.arena_max=abc", 0, nullptr},
        {nullptr, "glibc.malloc.arena_max=3:glibc.malloc.arena_max=5", 5, "GLIBC_TUNABLES"},
        {nullptr, "glibc.malloc.arena_max=3:glibc.malloc.arena_max=0", 3, "GLIBC_TUNABLES"},
    };
    for (const EnvironmentCase& c : cases) {
        SCOPED_TRACE(std::string(c.mallocArenaMax ? c.mallocArenaMax : "(unset)") + " / " +
                     (c.glibcTunables ? c.glibcTunables : "(unset)"));
        const VdmArenaLimit limit = ArenaLimitFromEnvironment(c.mallocArenaMax, c.glibcTunables);
        EXPECT_EQ(limit.limit, c.limit);
        EXPECT_STREQ(limit.source, c.source);
    }
}

// Runs the probe program with exactly `environment` and returns what it prints.
std::string RunProbe(const std::vector<std::string>& environment) {
    std::vector<char*> envp;
    std::vector<std::string> copy = environment;
    for (std::string& entry : copy) envp.push_back(entry.data());
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char program[] = TESSIK_MALLOC_ARENA_PROBE;
    char* argv[] = {program, nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char chunk[256];
    for (ssize_t n; rc == 0 && (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<size_t>(n));
    ::close(fds[0]);
    if (rc != 0) return "spawn failed";
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "(probe failed)";
    return out;
}

// With six threads holding memory at once glibc alone gives seven heaps; the service's start
// leaves at most two, or the user's limit when the environment sets one that glibc takes. A
// setting glibc ignores leaves the service's cap in force, and the log text says which limit holds.
TEST(MallocArenasTest, HeapsUnderContendingThreads) {
    struct Case {
        std::vector<std::string> environment;
        int heaps;
        const char* text;
    };
    const std::string own = "malloc arena limit: 2 (the service's own)";
    const Case cases[] = {
        {{}, 2, own.c_str()},
        {{"MALLOC_ARENA_MAX=1"}, 1, "malloc arena limit: 1 (set by MALLOC_ARENA_MAX)"},
        {{"MALLOC_ARENA_MAX=3"}, 3, "malloc arena limit: 3 (set by MALLOC_ARENA_MAX)"},
        {{"MALLOC_ARENA_MAX=5"}, 5, "malloc arena limit: 5 (set by MALLOC_ARENA_MAX)"},
        {{"GLIBC_TUNABLES=glibc.malloc.arena_max=3"}, 3, "malloc arena limit: 3 (set by GLIBC_TUNABLES)"},
        {{"MALLOC_ARENA_MAX=5", "GLIBC_TUNABLES=glibc.malloc.arena_max=4"}, 4,
         "malloc arena limit: 4 (set by GLIBC_TUNABLES)"},
        {{"MALLOC_ARENA_MAX=0"}, 2, own.c_str()},
        {{"MALLOC_ARENA_MAX=abc"}, 2, own.c_str()},
        {{"MALLOC_ARENA_MAX="}, 2, own.c_str()},
        {{"GLIBC_TUNABLES=glibc.malloc.arena_max="}, 2, own.c_str()},
        {{"GLIBC_TUNABLES=glibc.malloc.arena_max=0"}, 2, own.c_str()},
        {{"MALLOC_ARENA_MAX=3abc"}, 2, own.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment.empty() ? std::string("(none)") : c.environment.back());
        EXPECT_EQ(RunProbe(c.environment), std::to_string(c.heaps) + "\n" + c.text + "\n");
    }
}

}  // namespace
