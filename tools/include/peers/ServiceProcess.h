#pragma once
// The service program run by a test, the soak program or a benchmark: a program folder of its own
// in the temporary directory (a copy of Tessik_VDM beside an App_Data copy whose VdmConfig.cfg
// names the DM stub's port, a configuration port and 1-second detection), the scripted capture
// library in place of the real one, console mode by default with its input kept open, and its
// console output in a file. The scanner of the scripted library can be unplugged and replugged.

#include <sys/types.h>

#include <csignal>

#include <string>
#include <vector>

#include "Comes.h"

namespace peers {

struct ServiceSetup {
    std::string program;      // the built Tessik_VDM
    std::string appData;      // the staged App_Data folder
    std::string fpLibrary;    // capture library to load (the scripted stand-in)
    std::string irisLibrary;  // iris capture library to load; empty: the default name
    bool fingerprint = true;  // modalities the service looks for
    bool iris = false;
    std::string script;       // TESSIK_ZARN_STANDIN_SCRIPT pairs
    std::string word = "console";  // empty: the program gets no argument
    int dmPort = 0;
    int configPort = 0;       // VdmListenPort; negative: the settings name none
    std::string logLevel = "DBG1";  // empty: no LOG_LEVEL line
    bool writeConfig = true;        // false: App_Data's VdmConfig.cfg as it is (or none)
    std::vector<std::string> environment;  // more "NAME=value" entries
    // A descriptor of the caller's (3 or more) that the program inherits under its number, as a
    // shell hands on the pipe of a process substitution (`TESSIK_USB=<(...)` names /dev/fd/N);
    // -1: none.
    int inheritedFd = -1;
    // Standard input: a pseudo terminal whose foreground is a stand-in shell, the program a job in
    // a process group of its own (`Tessik_VDM console &`); false: a pipe.
    bool backgroundJob = false;
};

class CServiceProcess {
public:
    CServiceProcess() = default;
    CServiceProcess(const CServiceProcess&) = delete;
    CServiceProcess& operator=(const CServiceProcess&) = delete;
    // Kills a program still running (a test that failed midway) and removes the folder.
    ~CServiceProcess();

    bool Start(const ServiceSetup& setup);
    // SIGTERM (or the given signal), then the exit status once it ended; -1 when it did not end
    // within the wait, -2 when it ended by a signal.
    int Terminate(int waitMs = kComesMs, int signal = SIGTERM);
    // The exit status once the program ended by itself, as Terminate reports it.
    int Wait(int waitMs = kComesMs);
    bool Running() const { return pid_ > 0; }
    // The signal that ended the program, once Terminate or Wait saw it end by one; else 0.
    int EndSignal() const { return endSignal_; }
    pid_t Pid() const { return pid_; }
    const std::string& Dir() const { return dir_; }
    std::string ConsoleText() const;
    // Writes to the program's standard input (as typed at the terminal for a background job);
    // false when it is gone.
    bool WriteInput(const std::string& text);
    // A background job: the stand-in shell's `fg` (the terminal's foreground, SIGCONT).
    bool BringToForeground();
    // The scripted scanner seen unplugged or plugged in (within 20 ms).
    void SetPlugged(bool plugged);
    // Resident memory in KiB and processor time in seconds of the running program.
    long ResidentKiB() const;
    double CpuSeconds() const;

private:
    pid_t pid_ = -1;
    pid_t waitPid_ = -1;  // the program, or the stand-in shell that ends with the job's status
    int input_ = -1;      // the pipe to the program's input, or the terminal's master side
    int endSignal_ = 0;
    std::string dir_;
};

}  // namespace peers
