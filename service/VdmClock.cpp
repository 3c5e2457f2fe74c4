/*
 * Provides two clocks behind one interface. The system clock waits in real time on a condition
 * variable with a timeout. The manual clock's time moves only when Advance is called. Each manual
 * wait records its end and its thread's name in a list under the mutex, then notifies, so test
 * helpers can block until enough waits, or one thread's wait, are pending before advancing. Each
 * change to the time or to a stop condition is followed by notify_all, so waiters test their
 * predicate again.
 */
#include "VdmClock.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "platform/ThreadName.h"

int64_t CSystemClock::NowSeconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

int64_t CSystemClock::NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool CSystemClock::WaitFor(int64_t ms, const std::function<bool()>& stopped) {
    std::unique_lock guard(mutex);
    // wait_for with a predicate returns the predicate's last value, so true means stopped;
    // negated, true means the full time passed.
    return !signal.wait_for(guard, std::chrono::milliseconds(ms), stopped);
}

void CSystemClock::WakeAll() {
    // Taking the mutex orders the caller's change of a stop condition before a waiter's test of it.
    { std::lock_guard guard(mutex); }
    signal.notify_all();
}

CManualClock::CManualClock(int64_t startSeconds) : nowMs(startSeconds * 1000) {}

int64_t CManualClock::NowSeconds() {
    std::lock_guard guard(mutex);
    return nowMs / 1000;
}

int64_t CManualClock::NowMs() {
    std::lock_guard guard(mutex);
    return nowMs;
}

bool CManualClock::WaitFor(int64_t ms, const std::function<bool()>& stopped) {
    const std::string thread = platform::CurrentThreadName();
    std::unique_lock guard(mutex);
    // A negative duration counts as zero: the end equals now, so the predicate holds at once.
    const int64_t end = nowMs + std::max<int64_t>(ms, 0);
    pendingWaits.push_back({end, thread});
    signal.notify_all();  // AwaitPendingWaits and AwaitWaitOf count this wait
    signal.wait(guard, [&] { return stopped() || nowMs >= end; });
    // A thread waits once at a time: its own entry goes.
    pendingWaits.erase(std::find_if(pendingWaits.begin(), pendingWaits.end(), [&](const PendingWait& wait) {
        return wait.end == end && wait.thread == thread;
    }));
    // Tested again under the lock, so a stop that comes together with the end still gives false.
    return !stopped();
}

void CManualClock::WakeAll() {
    { std::lock_guard guard(mutex); }
    signal.notify_all();
}

void CManualClock::Advance(int64_t ms) {
    {
        std::lock_guard guard(mutex);
        nowMs += ms;
    }
    signal.notify_all();
}

bool CManualClock::AwaitPendingWaits(int count, int timeoutMs) {
    std::unique_lock guard(mutex);
    return signal.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        return std::count_if(pendingWaits.begin(), pendingWaits.end(),
                             [this](const PendingWait& wait) { return wait.end > nowMs; }) >= count;
    });
}

bool CManualClock::AwaitWaitOf(const std::string& thread, int timeoutMs) {
    std::unique_lock guard(mutex);
    return signal.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        return std::any_of(pendingWaits.begin(), pendingWaits.end(),
                           [&](const PendingWait& wait) { return wait.end > nowMs && wait.thread == thread; });
    });
}
