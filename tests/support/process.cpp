/*
 * Starts a child process in its own group and collects its output while tests wait on it, signal
 * it or feed its standard input. Two threads serve each child: one waits for its exit, the other
 * moves bytes through the pipes. They record what they learn under one mutex and announce it
 * through one condition variable, on which the waiting methods sleep. Requests to the pipe thread
 * are stored under the mutex first and then signalled through a wake pipe, since that thread
 * sleeps in poll.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace testsupport {
namespace {

// A generous bound for a killed child to be reaped and its pipes to close.
constexpr std::chrono::seconds kAfterKillBound{10};

// The error is a parameter because posix_spawnp returns its error number, while pipe2 leaves it in
// errno.
void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Close-on-exec keeps these descriptors out of the child; only the copies that dup2 makes at 0, 1
// and 2 survive. Otherwise the child would hold the write end of its own stdin and never see its
// end.
std::pair<UniqueFd, UniqueFd> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throwErrno(errno, "pipe2");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// An addition replaces an inherited variable of the same name, and a later addition replaces an
// earlier one. The check for '=' right after the name makes "A=1" remove "A=0" but leave "AB=0".
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& additions) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) result.emplace_back(*entry);
    for (const std::string& addition : additions) {
        std::string_view name = std::string_view(addition).substr(0, addition.find('='));
        std::erase_if(result, [&](const std::string& existing) {
            return existing.size() > name.size() && existing.compare(0, name.size(), name) == 0 &&
                   existing[name.size()] == '=';
        });
        result.push_back(addition);
    }
    return result;
}

// The result points into the given strings, which must therefore outlive it unchanged. The null
// pointer at the end is how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& text : strings) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

ProcessExit exitFromStatus(int status) {
    ProcessExit result;
    if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

// posix_spawn's C objects, released on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

// A signal takes precedence over the code, so a child killed at the bound reads "signal 9 after
// timeout".
std::string describe(const ProcessExit& exit) {
    std::string text = exit.signal != 0 ? "signal " + std::to_string(exit.signal)
                                        : "exit status " + std::to_string(exit.code);
    return exit.timedOut ? text + " after timeout" : text;
}

Process::Process(std::vector<std::string> argv, ProcessOptions options) {
    if (argv.empty()) throw std::invalid_argument("Process needs a program");
    auto [outRead, outWrite] = makePipe();
    auto [errRead, errWrite] = makePipe();
    auto [wakeRead, wakeWrite] = makePipe();
    UniqueFd inRead;
    // Given data implies a pipe even if stdinPipe was not asked for. Without either, the child
    // reads from /dev/null and sees the end of its input at once.
    bool stdinIsPipe = options.stdinPipe || options.stdinData.has_value();
    if (stdinIsPipe) std::tie(inRead, stdin_) = makePipe();

    SpawnSetup setup;
    if (stdinIsPipe) {
        posix_spawn_file_actions_adddup2(&setup.actions, inRead.get(), STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&setup.actions, outWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, errWrite.get(), STDERR_FILENO);

    // The test program may block or ignore signals (the pump thread blocks
    // SIGPIPE); the child starts with the ordinary dispositions.
    sigset_t noSignals, defaults;
    sigemptyset(&noSignals);
    sigemptyset(&defaults);
    for (int signalNumber : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) {
        sigaddset(&defaults, signalNumber);
    }
    posix_spawnattr_setsigmask(&setup.attributes, &noSignals);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    // Its own group, so that a timeout also kills what it started.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    // The attributes set above take effect only with their flags named here.
    posix_spawnattr_setflags(
        &setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> environment = mergedEnvironment(options.environment);
    std::vector<char*> argvPointers = pointers(argv);
    std::vector<char*> environmentPointers = pointers(environment);
    int error = ::posix_spawnp(&pid_, argv[0].c_str(), &setup.actions, &setup.attributes,
                               argvPointers.data(), environmentPointers.data());
    if (error != 0) throwErrno(error, "cannot start " + argv[0]);

    // The members take over the ends only after a successful start. The local write ends close
    // when the constructor returns; if this program kept them, the pipes would never report their
    // end.
    stdout_ = std::move(outRead);
    stderr_ = std::move(errRead);
    wakeRead_ = std::move(wakeRead);
    wakeWrite_ = std::move(wakeWrite);
    // A blocking write could hang the pump while the child itself waits for its output to be read.
    // The flag affects only this end; the child's end keeps blocking as usual.
    if (stdin_.valid()) ::fcntl(stdin_.get(), F_SETFL, O_NONBLOCK);
    if (options.stdinData) {
        // No lock is needed yet, as the pump thread does not run. The closing flag takes effect
        // only after these bytes are written.
        pendingStdin_ = std::move(*options.stdinData);
        stdinClosing_ = true;
    }
    // The threads come last because they use the pid and the descriptors from their first moment.
    reaper_ = std::thread([this] { reap(); });
    pump_ = std::thread([this] { pumpOutput(); });
}

std::chrono::duration<double> Process::cpuTime() const {
    std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The fields after the command name, which ends with the last ')': state is the first of
    // them, utime the twelfth, stime the thirteenth.
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string skipped;
    // Skips the eleven fields from state on, so the next two reads give utime and stime. With 100
    // ticks a second, 150 and 50 ticks make 2 seconds. Once the child is reaped its file is gone,
    // and the failed reads lead to the exception.
    for (int i = 0; i < 11; ++i) fields >> skipped;
    long userTicks = 0;
    long systemTicks = 0;
    fields >> userTicks >> systemTicks;
    if (!fields) throw std::runtime_error("no times in /proc/" + std::to_string(pid_) + "/stat");
    return std::chrono::duration<double>(static_cast<double>(userTicks + systemTicks) /
                                         static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

Process::~Process() {
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock, because after the reaping the number may belong to another
        // process.
        if (!reaped_) killGroup();
    }
    reaper_.join();
    {
        std::lock_guard lock(mutex_);
        // Something outside the group may still hold the output pipes open, so the pump is told to
        // stop rather than left to wait for their end.
        stopPumping_ = true;
    }
    wake();
    pump_.join();
}

// A negative pid addresses the whole group, whose id is the child's pid because it was started
// with group 0.
void Process::killGroup() { ::kill(-pid_, SIGKILL); }

// Call it after the change it announces is stored. The other way round, the pump could use up the
// byte, find nothing new and go back to sleep.
void Process::wake() {
    char byte = 0;
    [[maybe_unused]] ssize_t written = ::write(wakeWrite_.get(), &byte, 1);
}

void Process::reap() {
    // Wait without reaping first, so that signal() never hits a reused pid:
    // the pid stays ours until waitpid below, which runs under the lock.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(mutex_);
    int status = 0;
    pid_t reaped;
    // The child has already ended, so this returns at once and the lock is held only briefly.
    do {
        reaped = ::waitpid(pid_, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == pid_) exit_ = exitFromStatus(status);
    // Set even if waitpid failed, so that nobody waits for an exit that cannot be learned; exit_
    // then keeps its earlier value.
    reaped_ = true;
    changed_.notify_all();
}

void Process::pumpOutput() {
    // A child that stops reading its stdin must not kill the test program.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    // Blocked in this thread alone; a write to a closed pipe then fails with EPIPE, which is
    // handled below.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    std::string inFlight;  // stdin bytes taken from pendingStdin_, not yet written
    char buffer[65536];
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopPumping_ || (!stdout_.valid() && !stderr_.valid())) break;
            // Taking the bytes over lets the write below run without the lock, so writeStdin()
            // never waits for the child to read.
            inFlight += pendingStdin_;
            pendingStdin_.clear();
            // Closes only once everything queued is written, so the child sees the end of input
            // after the last byte.
            if (stdin_.valid() && inFlight.empty() && stdinClosing_) stdin_.reset();
        }
        // poll ignores an entry with a negative descriptor. Stdin is entered only while there is
        // something to write, since an idle pipe is writable all the time and would make the loop
        // spin.
        std::vector<pollfd> fds{{wakeRead_.get(), POLLIN, 0},
                                {stdout_.get(), POLLIN, 0},
                                {stderr_.get(), POLLIN, 0},
                                {inFlight.empty() ? -1 : stdin_.get(), POLLOUT, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents != 0) {
            // One read can take many wake bytes, so several requests cost a single round.
            [[maybe_unused]] ssize_t drained = ::read(wakeRead_.get(), buffer, sizeof buffer);
        }
        for (auto [index, target] : {std::pair{1, &out_}, std::pair{2, &err_}}) {
            // Tests for any event, not just POLLIN: a closed pipe may report only a hang-up, and
            // the read below then returns 0 and closes this end.
            if (fds[static_cast<size_t>(index)].revents == 0) continue;
            UniqueFd& source = index == 1 ? stdout_ : stderr_;
            ssize_t count = ::read(source.get(), buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            std::lock_guard lock(mutex_);
            if (count > 0) {
                target->append(buffer, static_cast<size_t>(count));
            } else {
                source.reset();
            }
            changed_.notify_all();
        }
        if (fds[3].revents != 0) {
            ssize_t count = ::write(stdin_.get(), inFlight.data(), inFlight.size());
            if (count > 0) {
                // A pipe may take only part: if 65,536 of 100,000 bytes go in, the other 34,464
                // stay for the next round. With EAGAIN or EINTR all of them stay.
                inFlight.erase(0, static_cast<size_t>(count));
            } else if (errno != EAGAIN && errno != EINTR) {
                inFlight.clear();  // the child closed its end
                std::lock_guard lock(mutex_);
                stdin_.reset();
            }
        }
    }
    std::lock_guard lock(mutex_);
    stdin_.reset();
    // Set last, when out_ and err_ no longer change; the waits for an exit rely on that.
    outputDone_ = true;
    changed_.notify_all();
}

void Process::writeStdin(std::string_view data) {
    {
        std::lock_guard lock(mutex_);
        // Only queues the data, so the call returns before the child has received it.
        pendingStdin_.append(data);
    }
    wake();
}

void Process::closeStdin() {
    {
        std::lock_guard lock(mutex_);
        stdinClosing_ = true;
    }
    wake();
}

// Reaches the child alone, not its group. False once it has been reaped.
bool Process::signal(int signalNumber) {
    std::lock_guard lock(mutex_);
    return !reaped_ && ::kill(pid_, signalNumber) == 0;
}

std::optional<ProcessExit> Process::tryWaitForExit(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Waits for the end of the output as well as of the child, so the texts are complete on
    // success. A grandchild that holds a pipe open therefore delays it.
    if (!changed_.wait_for(lock, timeout, [&] { return reaped_ && outputDone_; }))
        return std::nullopt;
    return exit_;
}

ProcessExit Process::waitForExit(std::chrono::milliseconds timeout) {
    if (auto exit = tryWaitForExit(timeout)) return *exit;
    std::unique_lock lock(mutex_);
    auto finished = [&] { return reaped_ && outputDone_; };
    // Everything in the group goes, so grandchildren that kept the pipes open let go of them too.
    killGroup();
    if (!changed_.wait_for(lock, kAfterKillBound, finished)) {
        // Something outside the group still holds the pipes; stop reading.
        stopPumping_ = true;
        lock.unlock();
        wake();
        lock.lock();
        changed_.wait_for(lock, kAfterKillBound, finished);
    }
    ProcessExit result = exit_;
    // Marks that the bound was exceeded, even if the child had ended by itself and only its pipes
    // stayed open.
    result.timedOut = true;
    return result;
}

std::optional<ProcessExit> Process::exitStatus() const {
    std::lock_guard lock(mutex_);
    // Looks at the child only, so output may still be arriving when this gives a value.
    if (!reaped_) return std::nullopt;
    return exit_;
}

bool Process::waitForOutput(
    const std::function<bool(const std::string& out, const std::string& err)>& done,
    std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate runs under the lock and must not call methods of this object that take it. The
    // end of the output also ends the wait, since nothing more can come.
    changed_.wait_for(lock, timeout, [&] { return outputDone_ || done(out_, err_); });
    // Asked once more, because the wait may have ended by timeout or by the end of the output.
    return done(out_, err_);
}

bool Process::waitForStdout(std::string_view text, std::chrono::milliseconds timeout) {
    // Each check searches all text so far, so it finds text that came before the call or was split
    // over two reads.
    return waitForOutput([&](const std::string& out,
                             const std::string&) { return out.find(text) != std::string::npos; },
                         timeout);
}

bool Process::waitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
    return waitForOutput(
        [&](const std::string&, const std::string& err) {
            return err.find(text) != std::string::npos;
        },
        timeout);
}

std::string Process::stdoutText() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string Process::stderrText() const {
    std::lock_guard lock(mutex_);
    return err_;
}

ProcessResult runProcess(std::vector<std::string> argv, ProcessOptions options,
                         std::chrono::milliseconds timeout) {
    Process process(std::move(argv), std::move(options));
    // Must come before the texts are taken, or they could be incomplete. After a timeout they hold
    // what was read up to then.
    ProcessExit exit = process.waitForExit(timeout);
    return {exit, process.stdoutText(), process.stderrText()};
}

}  // namespace testsupport
