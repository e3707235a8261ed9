#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/unique_fd.h"

namespace testsupport {

struct ProcessExit {
    int code = -1;          // exit status when the child ended by itself, else -1
    int signal = 0;         // the signal that ended the child, else 0
    bool timedOut = false;  // the child outlived the wait and was killed
};

// "exit status 3", "signal 9", "signal 9 after timeout": for failure messages.
std::string describe(const ProcessExit& exit);

struct ProcessOptions {
    // "NAME=value" entries added to the inherited environment (replacing a
    // variable of the same name).
    std::vector<std::string> environment;
    // Written to the child's standard input, which is then closed.
    std::optional<std::string> stdinData;
    // Keeps standard input open for writeStdin() and closeStdin().
    // Without stdinData or stdinPipe, standard input is /dev/null.
    bool stdinPipe = false;
};

// A child process started with posix_spawn (no fork, so safe in threaded
// test programs) in a process group of its own. Standard output and
// standard error are captured separately by a background thread; another
// thread reaps the child. The destructor kills a child still running.
class Process {
public:
    // argv[0] is looked up in PATH. Throws std::system_error when the program
    // cannot be started.
    explicit Process(std::vector<std::string> argv, ProcessOptions options = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    // The processor time (user and system) the running child has used so far. Throws
    // std::runtime_error when the system does not tell.
    std::chrono::duration<double> cpuTime() const;

    // Queue bytes for the child's standard input (stdinPipe only); they are
    // written in the background. closeStdin() closes it once they are written.
    void writeStdin(std::string_view data);
    void closeStdin();

    // Sends a signal to the child alone; false once it has been reaped.
    bool signal(int signalNumber);

    // Waits until the child has ended and its output is read to the end. On
    // timeout the whole process group is killed and timedOut is set.
    ProcessExit waitForExit(std::chrono::milliseconds timeout);
    // The same wait, but on timeout the child is left running: nullopt.
    std::optional<ProcessExit> tryWaitForExit(std::chrono::milliseconds timeout);
    // The exit, when the child has already been reaped.
    std::optional<ProcessExit> exitStatus() const;

    // Wait until the captured output satisfies a condition. They return false
    // on timeout, or at once when the output has ended without it.
    bool waitForStdout(std::string_view text, std::chrono::milliseconds timeout);
    bool waitForStderr(std::string_view text, std::chrono::milliseconds timeout);
    bool waitForOutput(
        const std::function<bool(const std::string& out, const std::string& err)>& done,
        std::chrono::milliseconds timeout);

    std::string stdoutText() const;
    std::string stderrText() const;

private:
    void pumpOutput();
    void reap();
    void wake();
    void killGroup();

    pid_t pid_ = -1;
    UniqueFd stdin_, stdout_, stderr_, wakeRead_, wakeWrite_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_, err_;
    std::string pendingStdin_;
    bool stdinClosing_ = false;
    bool outputDone_ = false;
    bool stopPumping_ = false;
    bool reaped_ = false;
    ProcessExit exit_;

    std::thread pump_, reaper_;
};

struct ProcessResult {
    ProcessExit exit;
    std::string out;
    std::string err;
};

// Runs a program to its end (bounded by timeout, then killed).
ProcessResult runProcess(std::vector<std::string> argv, ProcessOptions options,
                         std::chrono::milliseconds timeout);

}  // namespace testsupport
