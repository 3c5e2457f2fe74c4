#include "peers/SoakKeeper.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>

#include "peers/ServiceProcess.h"
#include "zarn/TraceRecord.h"

namespace fs = std::filesystem;

namespace peers {

namespace {

// How long a read of the trace slot waits before it counts the slot's queue empty.
constexpr int kEmptyWaitMs = 20;

}  // namespace

CTraceTail::CTraceTail(const std::string& slot, size_t capacity) : reader_(slot), capacity_(capacity) {
    thread_ = std::thread([this] {
        TraceRecord record;
        for (;;) {
            // A read that waits in vain tells Settle that the queue was empty.
            const auto r = reader_.Read(&record, sizeof record, kEmptyWaitMs);
            if (r.status == platform::MailslotReader::Status::Timeout) {
                std::lock_guard lock(mutex_);
                ++empties_;
                emptied_.notify_all();
                continue;
            }
            if (r.status != platform::MailslotReader::Status::Received) return;
            if (r.length != sizeof record || std::memcmp(record.magic, kTraceMagic, sizeof kTraceMagic) != 0) continue;
            std::string line(record.time, sizeof record.time);
            // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) at " " + std::to_string(n)
            // in an optimised build.
            line += ' ';
            line += std::to_string(record.source);
            line += ' ';
            line += std::to_string(record.level);
            line += ' ';
            line.append(record.text, strnlen(record.text, sizeof record.text));
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
            if (lines_.size() > capacity_) lines_.pop_front();
            ++read_;
        }
    });
}

CTraceTail::~CTraceTail() {
    reader_.Shutdown();
    thread_.join();
}

void CTraceTail::Settle(int limitMs) {
    std::unique_lock lock(mutex_);
    // The read under way may have begun before the call: the one after it began after it, and
    // finds the queue empty only once every record written before the call was read.
    const uint64_t enough = empties_ + 2;
    emptied_.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return empties_ >= enough; });
}

uint64_t CTraceTail::Count() {
    std::lock_guard lock(mutex_);
    return read_;
}

std::vector<std::string> CTraceTail::Since(uint64_t mark, uint64_t* lost) {
    std::lock_guard lock(mutex_);
    const uint64_t first = read_ - lines_.size();  // the number of the oldest line kept
    const uint64_t from = std::max(first, std::min(mark, read_));
    if (lost != nullptr) *lost = mark < first ? first - mark : 0;
    return std::vector<std::string>(lines_.begin() + static_cast<std::ptrdiff_t>(from - first), lines_.end());
}

CFailureKeeper::CFailureKeeper(const std::string& name)
    : dir_(fs::temp_directory_path() / ("tessik-soak-" + std::to_string(::getpid())) / name) {}

void CFailureKeeper::Failed() {
    ++failures_;
    std::error_code ignored;
    fs::create_directories(dir_, ignored);
}

void CFailureKeeper::KeepRecord(int capture, const std::vector<uint8_t>& record) {
    Failed();
    if (record.empty()) return;
    std::ofstream(dir_ / ("capture-" + std::to_string(capture) + ".rec"), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
}

void CFailureKeeper::KeepTrace(const std::string& stem, const std::string& whose, CTraceTail& trace, uint64_t mark) {
    std::error_code ignored;
    fs::create_directories(dir_, ignored);
    trace.Settle(1000);  // the libraries' last records before the failure
    uint64_t lost = 0;
    const std::vector<std::string> lines = trace.Since(mark, &lost);
    std::ofstream out(dir_ / (stem + ".trace.txt"), std::ios::trunc);
    out << "# The capture libraries' trace of " << whose << ": local time, source (3 fingerprint, 4 iris library), "
        << "level (0 error to 5 debug), text; " << lines.size() << " lines";
    if (lost > 0) out << ", the " << lost << " before them no longer kept";
    out << "\n";
    for (const std::string& line : lines) out << line << "\n";
}

bool CFailureKeeper::KeepServiceLogs(const CServiceProcess& service) {
    if (failures_ == 0) return false;
    std::error_code ignored;
    fs::create_directories(dir_, ignored);
    fs::copy(fs::path(service.Dir()) / "Log", dir_ / "Log", fs::copy_options::recursive, ignored);
    fs::copy_file(fs::path(service.Dir()) / "console.txt", dir_ / "console.txt", fs::copy_options::overwrite_existing,
                  ignored);
    return true;
}

}  // namespace peers
