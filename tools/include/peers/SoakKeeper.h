#pragma once
// What the soak program keeps of a failure: the capture libraries' trace, read from a service's
// trace slot into a bounded buffer, and a folder of the round's own that holds the failed captures'
// records and trace lines and, once the service ended, its logs and console output.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Mailslot.h"

namespace peers {

class CServiceProcess;

// The trace records the capture libraries write to a slot, read on a thread of their own from the
// start to the end of the object. The last `capacity` lines are kept, each as "<local time>
// <source> <level> <text>" (source 3 the fingerprint library, 4 the iris library; level 0 error
// to 5 the finest debug level).
class CTraceTail {
public:
    CTraceTail(const std::string& slot, size_t capacity);
    ~CTraceTail();
    CTraceTail(const CTraceTail&) = delete;
    CTraceTail& operator=(const CTraceTail&) = delete;

    // False when the slot could not be bound (another reader holds it).
    bool IsOpen() const { return reader_.IsOpen(); }
    // Lines read so far: the mark of what comes next, for Since.
    uint64_t Count();
    // Waits until the records written before the call have been read: the slot's queue was seen
    // empty after it. At most `limitMs`, for libraries that keep writing.
    void Settle(int limitMs);
    // The lines read from line `mark` on that are still kept, oldest first; `lost` (when given)
    // gets how many of the lines from `mark` on are no longer kept.
    std::vector<std::string> Since(uint64_t mark, uint64_t* lost = nullptr);

private:
    platform::MailslotReader reader_;
    const size_t capacity_;
    std::mutex mutex_;
    std::condition_variable emptied_;
    // Under mutex_: `read_` lines were read so far, of which `lines_` holds the last ones, at most
    // `capacity_`; lines_.back() is line read_ - 1. `empties_` counts the reads that found the
    // slot's queue empty.
    std::deque<std::string> lines_;
    uint64_t read_ = 0;
    uint64_t empties_ = 0;
    std::thread thread_;
};

// The folder <temp>/tessik-soak-<pid>/<name>, made at the first failure kept in it.
class CFailureKeeper {
public:
    explicit CFailureKeeper(const std::string& name);
    const std::filesystem::path& Dir() const { return dir_; }
    int Failures() const { return failures_; }

    // A failure of the round that leaves no record (the service did not start, or ended badly).
    void Failed();
    // A failed capture: one more failure; its record, when one came, is kept as capture-N.rec.
    void KeepRecord(int capture, const std::vector<uint8_t>& record);
    // The trace lines read from `mark` on, as <stem>.trace.txt, with a first line that says whose
    // they are and how many earlier ones of them were no longer kept.
    void KeepTrace(const std::string& stem, const std::string& whose, CTraceTail& trace, uint64_t mark);
    // After a failure: copies the service's log folder and console output, once it ended; true
    // when there was a failure to keep them for.
    bool KeepServiceLogs(const CServiceProcess& service);

private:
    std::filesystem::path dir_;
    int failures_ = 0;
};

}  // namespace peers
