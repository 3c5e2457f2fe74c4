// Sets the service's arena cap in the environment it is started with, then lets six threads each
// hold a block at the same time, and prints the number of heaps the allocator reports, then the
// limit's log text. A thread's first allocation takes an arena of its own as long as the limit
// allows, so the count is the smaller of the limit and seven (the main thread's arena and six).
// Built without the sanitizers: their allocator is not glibc's.
#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "main/MallocArenas.h"

namespace {

pthread_barrier_t held;
pthread_barrier_t counted;

int Heaps() {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = ::open_memstream(&text, &size);
    if (out == nullptr) return -1;
    ::malloc_info(0, out);
    std::fclose(out);
    int heaps = 0;
    for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++heaps;
    std::free(text);
    return heaps;
}

}  // namespace

int main() {
    const VdmArenaLimit limit = VdmMain_CapMallocArenas();
    constexpr int kThreads = 6;
    pthread_barrier_init(&held, nullptr, kThreads + 1);
    pthread_barrier_init(&counted, nullptr, kThreads + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([] {
            void* volatile block = std::malloc(1000);
            pthread_barrier_wait(&held);
            pthread_barrier_wait(&counted);
            std::free(block);
        });
    }
    pthread_barrier_wait(&held);
    const int heaps = Heaps();
    pthread_barrier_wait(&counted);
    for (std::thread& thread : threads) thread.join();
    std::printf("%d\n%s\n", heaps, ArenaLimitText(limit).c_str());
    return 0;
}
