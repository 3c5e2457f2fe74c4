/*
 * Keeps a queue of pending text per registered log module, guarded by one mutex, and a single
 * writer thread that moves each module's batch out under the lock and appends it to that module's
 * current daily file with the lock released. StartLogThread must run before OpenLog and WriteLog
 * take effect. Every day change, seen through the clock of the moment, moves all modules to the
 * new day's file. StopLogThread drains the queue, joins the writer and clears the modules, so they
 * must be opened again after a restart.
 */
#include "runtime/Log.h"

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/ProgramDir.h"
#include "platform/ThreadName.h"

std::atomic<int> currentLevel{LOGLEVEL_INFO};

namespace {

struct LogModule {
    std::string directory;
    std::string baseName;
    // Rebuilt by CheckDayLocked when the day changes, and read by the writer only when it takes a
    // batch.
    std::string path;     // file of the current day
    std::string pending;  // lines not yet written
};

struct Day {
    int year = 0;
    int month = 0;
    int day = 0;
    bool operator==(const Day&) const = default;
};

// The guard lives for the whole process so that late callers of WriteLog never touch a
// destroyed lock; it is a plain mutex because locking code logs through here.
std::mutex guard;
std::condition_variable wake;
bool writerRunning = false;
bool hasPending = false;
// Checked by the writer only while writerRunning is set, so a stop writes held text anyway.
bool writerHeld = false;  // tests: queued text stays queued
std::vector<LogModule> modules;
// Starts at all zeros, which matches no real date, so the first OpenLog or WriteLog sets it.
Day currentDay;
std::function<platform::LocalTime()> clockOverride;
std::atomic<LogTap> tapHook{nullptr};

// Serialises StartLogThread and StopLogThread, which own the writer thread object.
std::mutex control;
std::thread writer;

// Copies the clock under the guard and calls it with the guard released, so a clock function is
// never called while the guard is held.
platform::LocalTime Now() {
    std::function<platform::LocalTime()> clock;
    {
        std::lock_guard lock(guard);
        clock = clockOverride;
    }
    return clock ? clock() : platform::GetLocalTime();
}

Day DayOf(const platform::LocalTime& t) {
    return Day{t.year, t.month, t.day};
}

std::string BuildPath(const LogModule& m, const Day& d) {
    char tail[32];
    // With year 2024, month 3 and day 5, the tail is ".2024-03-05.log".
    std::snprintf(tail, sizeof tail, ".%02d-%02d-%02d.log", d.year, d.month, d.day);
    return m.directory + "/" + m.baseName + tail;
}

// Caller holds the guard. A new day moves every module to that day's file; text still queued
// goes there too, as the writer uses the path current when it writes.
void CheckDayLocked(const Day& today) {
    if (today == currentDay)
        return;
    currentDay = today;
    for (auto& m : modules)
        m.path = BuildPath(m, currentDay);
}

// Appends the caller's text with every control character but the tab written as an escape
// (\n, \r or \xHH), so that text from peers can neither end a line nor start a forged one.
void AppendEscaped(std::string& out, const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Bytes 0x80 and above pass unchanged, so multibyte UTF-8 survives. Byte 0x1B becomes
        // "\x1B" (high nibble 1, low nibble B), and DEL (0x7F) becomes "\x7F".
        if ((c >= 0x20 && c != 0x7F) || c == '\t') {
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
}

void AppendToFile(const std::string& path, const std::string& text) {
    // Opens and closes the file for each batch, so the file can be renamed or removed between
    // batches.
    FILE* f = std::fopen(path.c_str(), "a");
    if (!f)
        return;  // the batch is lost, as nobody could take it
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

void LogWriterThread() {
    std::unique_lock lock(guard);
    for (;;) {
        // Cleared before each pass. If WriteLog sets it again while the lock is released for a
        // file write, the loop makes another pass instead of sleeping.
        hasPending = false;
        if (writerHeld && writerRunning) {
            wake.wait(lock, [] { return !writerHeld || !writerRunning; });
            // Forces a full pass once the hold ends or the writer stops, because text may have
            // been queued while it waited.
            hasPending = true;
            continue;
        }
        for (size_t i = 0; i < modules.size(); ++i) {
            if (modules[i].pending.empty())
                continue;
            std::string text = std::move(modules[i].pending);
            // Clears the moved-from string, whose state is otherwise unspecified, so new lines
            // start a fresh batch.
            modules[i].pending.clear();
            // Copies the path under the lock, because CheckDayLocked may rewrite it once the lock
            // is released.
            std::string path = modules[i].path;
            lock.unlock();
            AppendToFile(path, text);
            lock.lock();
        }
        if (hasPending)
            continue;
        // Stops only after a pass that found nothing new, so every line queued before the stop is
        // written.
        if (!writerRunning)
            break;
        wake.wait(lock, [] { return hasPending || !writerRunning; });
    }
}

// Day of the year (0-based) and year of a calendar date, normalised like the C library does.
void Normalise(int year, int month, int day, int& outYear, int& outYday) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    // Noon with DST left to the library keeps a daylight-saving shift from moving the date to
    // another day.
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    std::mktime(&tm);
    outYear = tm.tm_year + 1900;
    outYday = tm.tm_yday;
}

// Parses "<base>.YYYY-MM-DD.log"; false for every other name.
bool ParseLogFileName(const std::string& name, const std::string& base, int& y, int& m, int& d) {
    const std::string prefix = base + ".";
    static constexpr size_t kDateLen = 14;  // "YYYY-MM-DD.log"
    // The name must be exactly the prefix plus 14 characters, so names with extra suffixes are
    // skipped.
    if (name.size() != prefix.size() + kDateLen || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    const char* s = name.c_str() + prefix.size();
    static const char kShape[] = "dddd-dd-dd.log";
    for (size_t i = 0; i < kDateLen; ++i) {
        if (kShape[i] == 'd') {
            if (s[i] < '0' || s[i] > '9')
                return false;
        } else if (s[i] != kShape[i]) {
            return false;
        }
    }
    auto num = [s](int from, int len) {
        int v = 0;
        for (int i = from; i < from + len; ++i)
            v = v * 10 + (s[i] - '0');
        return v;
    };
    y = num(0, 4);
    m = num(5, 2);
    d = num(8, 2);
    return true;
}

}  // namespace

int LogLevelFromWord(const std::string& word) {
    static const char* const kWords[] = {"NONE", "ERROR", "WARNING", "INFO", "DBG1", "DBG2", "DBG3"};
    for (int level = 0; level < 7; ++level) {
        // Matching is exact and case sensitive, so "info" gives 0.
        if (word == kWords[level]) return level;
    }
    return LOGLEVEL_NONE;
}

const char* LogLevelTag(int level) {
    switch (level) {
    case LOGLEVEL_ERROR: return "ERROR  ";
    case LOGLEVEL_WARNING: return "WARNING";
    case LOGLEVEL_INFO: return "INFO   ";
    case LOGLEVEL_DBG1: return "DBG1   ";
    case LOGLEVEL_DBG2: return "DBG2   ";
    case LOGLEVEL_DBG3: return "DBG3   ";
    default: return "";
    }
}

bool StartLogThread() {
    std::lock_guard ctl(control);
    {
        std::lock_guard lock(guard);
        if (writerRunning)
            return true;
        // Set before the thread starts, so the writer's first pass does not see a stopped flag and
        // exit at once.
        writerRunning = true;
    }
    try {
        writer = platform::StartNamedThread("log-writer", LogWriterThread);
    } catch (const std::system_error&) {
        std::lock_guard lock(guard);
        writerRunning = false;
        return false;
    }
    return true;
}

bool OpenLog(const std::string& name, const std::string& directory) {
    // Read before the guard is taken, because Now locks the guard itself.
    const platform::LocalTime now = Now();
    const std::string dir = directory.empty() ? platform::GetProgramDirectory() + "/Log" : directory;
    std::lock_guard lock(guard);
    if (!writerRunning)
        return false;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir, ec))
        return false;
    // Updates the day before the path is built, so a new module starts on the current day's file.
    CheckDayLocked(DayOf(now));
    LogModule m;
    m.directory = dir;
    m.baseName = name.empty() ? "log" : name;
    m.path = BuildPath(m, currentDay);
    modules.push_back(std::move(m));
    return true;
}

bool WriteLog(int level, const std::string& text, int module) {
    if (level == LOGLEVEL_NONE)
        return false;
    // Runs before any check or lock, so the tap sees lines even for unknown modules or a stopped
    // writer.
    if (const LogTap tap = tapHook.load())
        tap(level, module, text);
    const platform::LocalTime now = Now();
    char stamp[40];
    // Gives a prefix such as "09:05:03:007 INFO   : ". The stamp is built outside the lock to keep
    // the critical section short.
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d:%03d %s: ", now.hour, now.minute, now.second,
                  now.millisecond, LogLevelTag(level));
    std::lock_guard lock(guard);
    if (!writerRunning || module < 0 || static_cast<size_t>(module) >= modules.size())
        return false;
    CheckDayLocked(DayOf(now));
    std::string& pending = modules[static_cast<size_t>(module)].pending;
    pending += stamp;
    AppendEscaped(pending, text);
    pending += '\n';
    hasPending = true;
    wake.notify_one();
    return true;
}

bool WriteLog(int level, const std::ostringstream& text, int module) {
    return WriteLog(level, text.str(), module);
}

bool StopLogThread() {
    std::lock_guard ctl(control);
    bool wasRunning;
    {
        std::lock_guard lock(guard);
        wasRunning = writerRunning;
        writerRunning = false;
        wake.notify_one();
    }
    // A second stop finds wasRunning false and skips the join.
    if (wasRunning && writer.joinable())
        writer.join();
    std::lock_guard lock(guard);
    // Cleared only after the join, so the writer never sees the module list shrink while it
    // writes.
    modules.clear();
    return true;
}

void DeleteOldLogFiles() {
    const platform::LocalTime now = Now();
    int todayYear, todayYday;
    Normalise(now.year, now.month, now.day, todayYear, todayYday);

    std::vector<std::pair<std::string, std::string>> folders;  // directory, base name
    {
        std::lock_guard lock(guard);
        for (const auto& m : modules)
            folders.emplace_back(m.directory, m.baseName);
    }
    for (const auto& [dir, base] : folders) {
        std::error_code ec;
        std::vector<std::filesystem::path> doomed;
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            int y, m, d;
            if (!ParseLogFileName(it->path().filename().string(), base, y, m, d))
                continue;
            int fileYear, fileYday;
            Normalise(y, m, d, fileYear, fileYday);
            // Suppose today's day of the year is 9 and the file's is 364, one year earlier. The
            // age is 365 - 364 + 9 = 10, so the file is kept. In the same year, 40 - 20 = 20, so
            // the file is removed.
            const int age = fileYear == todayYear
                                ? todayYday - fileYday
                                : (todayYear - fileYear) * 365 - fileYday + todayYday;
            if (age > 14)
                doomed.push_back(it->path());
        }
        for (const auto& p : doomed)
            std::filesystem::remove(p, ec);
    }
}

void HoldLogWriter(bool hold) {
    std::lock_guard lock(guard);
    writerHeld = hold;
    // Wakes a writer waiting on the hold, so releasing the hold flushes queued text right away.
    wake.notify_one();
}

void SetLogTap(LogTap tap) {
    tapHook.store(tap);
}

void SetLogClock(std::function<platform::LocalTime()> clock) {
    std::lock_guard lock(guard);
    clockOverride = std::move(clock);
}
