/*
 * Gives the rest of the program one set of process-wide services over Windows and POSIX: process
 * id, environment, local time, signal and heap settings, and an endless wait. The functions are
 * independent of each other, and those with no counterpart on Windows do nothing there.
 */
#include "system.h"

#include <mutex>

#ifdef _WIN32
#include <windows.h>

#include "utf.h"
#else
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#endif

namespace platform {

#ifdef _WIN32
std::uint32_t processId() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

std::optional<std::string> environmentVariable(const std::string& name) {
    const std::u16string wideName = utf16FromUtf8(name);
    const auto* key = reinterpret_cast<const wchar_t*>(wideName.c_str());
    std::u16string value(64, u'\0');
    for (;;) {
        // An empty variable also gives length 0, so a stale error from an earlier call must not
        // pass for "not found".
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(key, reinterpret_cast<wchar_t*>(value.data()),
                                                     static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        // Too small a buffer gives the size needed, its terminator included.
        if (length < value.size()) {
            value.resize(length);
            return utf8FromUtf16(value);
        }
        // A value of 100 units first returns 101, and the second call then returns 100, which
        // fits. It loops because the variable may grow in between.
        value.resize(length);
    }
}

std::tm localTime(std::time_t moment) {
    std::tm local{};
    localtime_s(&local, &moment);
    return local;
}

void ignoreBrokenPipe() {}

void useOneHeapForAllThreads() {}

void waitForever() {
    for (;;) Sleep(INFINITE);
}
#else
std::uint32_t processId() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::string> environmentVariable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

std::tm localTime(std::time_t moment) {
    // localtime_r need not read the time-zone setting itself; tzset does, once.
    static std::once_flag zoneRead;
    std::call_once(zoneRead, tzset);
    std::tm local{};
    localtime_r(&moment, &local);
    return local;
}

// Writes to a closed pipe then fail with EPIPE, which writeText turns into false, instead of
// ending the process.
void ignoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

void useOneHeapForAllThreads() {
#ifdef __GLIBC__
    // One arena means less freed memory held per thread, at the price of threads contending for
    // its lock.
    mallopt(M_ARENA_MAX, 1);
#endif
}

void waitForever() {
    // pause returns after a signal handler has run, so it is called again.
    for (;;) ::pause();
}
#endif

}  // namespace platform
