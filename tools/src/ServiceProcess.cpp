#include "peers/ServiceProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/ThreadName.h"

namespace fs = std::filesystem;

namespace peers {

namespace {

// The stand-in shell's job and its `fg`: SIGUSR1 gives the job the terminal and continues it.
pid_t shellJob = -1;

// Runs inside the shell. tcsetpgrp succeeds there because the shell ignores SIGTTOU.
void ShellForeground(int) {
    ::tcsetpgrp(STDIN_FILENO, shellJob);
    ::kill(shellJob, SIGCONT);
}

}  // namespace

// In the shell case only the program is killed, but the shell is reaped: the shell exits once its
// job ends.
CServiceProcess::~CServiceProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(waitPid_, nullptr, 0);
    }
    if (input_ >= 0) ::close(input_);
    if (!dir_.empty()) {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
}

bool CServiceProcess::Start(const ServiceSetup& setup) {
    // Keeps the folders of several services in one process apart, as in tessik-vdm-4321-0 and
    // tessik-vdm-4321-1.
    static std::atomic<int> counter{0};
    dir_ = (fs::temp_directory_path() /
            ("tessik-vdm-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
               .string();
    std::error_code error;
    fs::remove_all(dir_, error);
    fs::create_directories(dir_, error);
    fs::copy(setup.appData, fs::path(dir_) / "App_Data", error);
    // On failure dir_ is already set, so the destructor still removes the partial folder.
    if (error) return false;
    // The program finds App_Data beside itself: a copy of the program lives in the folder.
    fs::copy_file(setup.program, fs::path(dir_) / "Tessik_VDM", error);
    if (error) return false;
    if (setup.writeConfig)
        std::ofstream(fs::path(dir_) / "App_Data" / "VdmConfig.cfg", std::ios::trunc)
        << (setup.logLevel.empty() ? "" : "LOG_LEVEL = " + setup.logLevel + "\n") << "DmIP = 127.0.0.1\nDmPort = " << setup.dmPort
        << "\nDmRetryIntervalBetweenPortAttempts = 1\nDmSleepTimeAfterTryingAllPorts = 1\n"
        << (setup.configPort < 0 ? "" : "VdmListenPort = " + std::to_string(setup.configPort) + "\n")
        << "VdmIP = 127.0.0.1\n"
        << "DeviceDetectionInterval = 1\nFingerprint = " << (setup.fingerprint ? "TRUE" : "FALSE")
        << "\nIris = " << (setup.iris ? "TRUE" : "FALSE") << "\n";
    // An empty script becomes just "unplugFile=DIR/unplugged", while "a=1" becomes
    // "a=1;unplugFile=DIR/unplugged". SetPlugged creates and removes that file.
    const std::string script = setup.script + (setup.script.empty() ? "" : ";") + "unplugFile=" + dir_ + "/unplugged";
    // fds: the input pipe, or the pipe that tells the job's process id.
    int fds[2];
    // dup2 clears close-on-exec on the copy it makes, so only the stdin copy of the read end
    // reaches the program.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    char terminal[64] = "";
    if (setup.backgroundJob) {
        // The master side stays with the caller as input_, so WriteInput types into the job's
        // terminal.
        input_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (input_ < 0 || ::grantpt(input_) != 0 || ::unlockpt(input_) != 0 ||
            ::ptsname_r(input_, terminal, sizeof terminal) != 0)
            return false;
    }
    waitPid_ = ::fork();
    if (waitPid_ < 0) return false;
    if (waitPid_ == 0) {
        if (setup.backgroundJob) {
            // The stand-in shell leads a session on the terminal and holds its foreground; the
            // program runs as its job in a process group of its own, which the shell keeps from
            // being orphaned (a job of an orphaned group is not stopped by the terminal).
            ::setsid();
            const int tty = ::open(terminal, O_RDWR);  // the session's controlling terminal
            if (tty < 0) ::_exit(126);
            ::dup2(tty, STDIN_FILENO);
            ::signal(SIGTTOU, SIG_IGN);
            sigset_t foreground;
            sigemptyset(&foreground);
            sigaddset(&foreground, SIGUSR1);
            ::sigprocmask(SIG_BLOCK, &foreground, nullptr);
            // SIGUSR1 is blocked before the fork, so a BringToForeground that comes early waits
            // until the handler is installed.
            const pid_t job = ::fork();
            if (job != 0) {
                shellJob = job;
                // Parent and child both set the job's group, so neither depends on which runs
                // first.
                if (job > 0) ::setpgid(job, job);
                ::signal(SIGUSR1, ShellForeground);
                ::sigprocmask(SIG_UNBLOCK, &foreground, nullptr);
                // If the fork failed nothing is written; close_range then closes the write end,
                // Start reads end-of-file and fails.
                if (job > 0) (void)!::write(fds[1], &job, sizeof job);
                ::close_range(3, ~0U, 0);
                int status = 0;
                // The SIGUSR1 handler interrupts waitpid, so an EINTR is retried.
                while (job > 0 && ::waitpid(job, &status, 0) < 0 && errno == EINTR) {
                }
                // Re-raising the job's signal makes Wait, which reaps the shell, see the same
                // signal the program died of.
                if (WIFSIGNALED(status)) {
                    ::signal(WTERMSIG(status), SIG_DFL);
                    ::raise(WTERMSIG(status));
                }
                ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
            }
            ::setpgid(0, 0);
            ::signal(SIGTTOU, SIG_DFL);
            ::sigprocmask(SIG_UNBLOCK, &foreground, nullptr);
        } else {
            ::dup2(fds[0], STDIN_FILENO);
        }
        // Nothing else of the caller's is inherited: a listening socket of the DM stub kept open
        // by the service would hold the stub's port after the stub closed it.
        if (setup.inheritedFd >= 3) {
            // Only inheritedFd survives the exec. For example, 5 closes 3–4 and 6 upward, then
            // clears FD_CLOEXEC on 5.
            if (setup.inheritedFd > 3) ::close_range(3, setup.inheritedFd - 1, 0);
            ::close_range(setup.inheritedFd + 1, ~0U, 0);
            ::fcntl(setup.inheritedFd, F_SETFD, 0);
        } else {
            ::close_range(3, ~0U, 0);
        }
        const std::string out = dir_ + "/console.txt";
        // ConsoleText reads this file back.
        if (std::freopen(out.c_str(), "w", stdout) == nullptr) ::_exit(126);
        ::setenv("TESSIK_ZARN_FP_LIBRARY", setup.fpLibrary.c_str(), 1);
        ::setenv("TESSIK_ZARN_STANDIN_SCRIPT", script.c_str(), 1);
        if (!setup.irisLibrary.empty()) ::setenv("TESSIK_ZARN_IRIS_LIBRARY", setup.irisLibrary.c_str(), 1);
        // Pointers into setup are enough here because execl copies the environment.
        for (const std::string& entry : setup.environment) ::putenv(const_cast<char*>(entry.c_str()));
        const std::string program = dir_ + "/Tessik_VDM";
        if (setup.word.empty()) ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        else ::execl(program.c_str(), program.c_str(), setup.word.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (setup.backgroundJob) {
        ::close(fds[1]);
        // Blocks until the shell writes the job pid or its write end closes.
        const bool told = ::read(fds[0], &pid_, sizeof pid_) == static_cast<ssize_t>(sizeof pid_);
        ::close(fds[0]);
        if (!told) {
            ::kill(waitPid_, SIGKILL);
            ::waitpid(waitPid_, nullptr, 0);
            pid_ = -1;
        }
        return told;
    }
    pid_ = waitPid_;
    ::close(fds[0]);
    input_ = fds[1];  // kept open: the end of the input would end the console
    return true;
}

int CServiceProcess::Terminate(int waitMs, int signal) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    return Wait(waitMs);
}

int CServiceProcess::Wait(int waitMs) {
    if (pid_ <= 0) return -1;
    // Polls every 10 ms: waitMs 25 checks at 0, 10 and 20 ms. It returns -1 while the process is
    // still running, and -2 for an end by signal, whose number is kept in endSignal_.
    for (int waited = 0; waited < waitMs; waited += 10) {
        int status = 0;
        if (::waitpid(waitPid_, &status, WNOHANG) == waitPid_) {
            pid_ = -1;
            endSignal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

std::string CServiceProcess::ConsoleText() const {
    std::ifstream in(dir_ + "/console.txt");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool CServiceProcess::BringToForeground() {
    // Only meaningful in the background-job case, where the shell (waitPid_) differs from the
    // program (pid_).
    return waitPid_ > 0 && waitPid_ != pid_ && pid_ > 0 && ::kill(waitPid_, SIGUSR1) == 0;
}

bool CServiceProcess::WriteInput(const std::string& text) {
    return input_ >= 0 && ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void CServiceProcess::SetPlugged(bool plugged) {
    const std::string path = dir_ + "/unplugged";
    if (plugged) std::remove(path.c_str());
    else std::ofstream(path, std::ios::trunc) << "unplugged\n";
}

long CServiceProcess::ResidentKiB() const {
    // Once pid_ is -1 after the end, the open fails and the result is -1.
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
        // For "VmRSS:    1234 kB", atol skips the spaces and stops at " kB", giving 1234.
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

double CServiceProcess::CpuSeconds() const {
    return platform::ProcessCpuSeconds(pid_);
}

}  // namespace peers
