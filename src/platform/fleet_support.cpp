#include "fleet_support.h"

#include <dirent.h>
#ifdef __GLIBC__
#include <malloc.h>
#include <pthread.h>
#endif
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

namespace {

// The whole of a file of /proc, whose size stat() does not tell; empty when it cannot be read.
std::string procFile(const char* path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::optional<std::uint64_t> unsignedNumber(std::string_view text) {
    std::uint64_t value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (parsed.ec != std::errc{} || parsed.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// The fields of /proc/self/stat after the command name, from the state on. The name is in
// parentheses and may hold spaces and parentheses itself, so the fields start after the last
// ')'.
std::vector<std::string_view> statFields(std::string_view stat) {
    std::vector<std::string_view> fields;
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string_view::npos) return fields;
    std::size_t at = nameEnd + 1;
    while (true) {
        const std::size_t start = stat.find_first_not_of(" \n", at);
        if (start == std::string_view::npos) break;
        at = std::min(stat.find_first_of(" \n", start), stat.size());
        fields.push_back(stat.substr(start, at - start));
    }
    return fields;
}

// proc(5) numbers the fields from 1, the process id and the name being 1 and 2.
std::uint64_t statField(const std::vector<std::string_view>& fields, std::size_t number) {
    constexpr std::size_t kFirstAfterName = 3;
    const std::size_t index = number - kFirstAfterName;
    if (index >= fields.size()) return 0;
    return unsignedNumber(fields[index]).value_or(0);
}

// When the system booted, in seconds since the Unix epoch: the "btime" line of /proc/stat.
std::uint64_t bootTime() {
    const std::string stat = procFile("/proc/stat");
    constexpr std::string_view kKey = "btime ";
    std::size_t line = 0;
    while (line < stat.size()) {
        const std::size_t end = std::min(stat.find('\n', line), stat.size());
        const std::string_view text = std::string_view(stat).substr(line, end - line);
        if (text.starts_with(kKey)) return unsignedNumber(text.substr(kKey.size())).value_or(0);
        line = end + 1;
    }
    return 0;
}

// The entries of /proc/self/fd but the one reading the directory holds.
std::uint64_t openDescriptors() {
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) return 0;
    const std::string own = std::to_string(::dirfd(directory));
    std::uint64_t count = 0;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != ".." && name != own) ++count;
    }
    ::closedir(directory);
    return count;
}

}  // namespace

DescriptorLimit raiseDescriptorLimit(std::uint64_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY
                          ? std::max<rlim_t>(static_cast<rlim_t>(wanted), limit.rlim_cur)
                          : limit.rlim_max;
    if (raised.rlim_cur > limit.rlim_cur && setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    return {static_cast<std::uint64_t>(limit.rlim_cur), static_cast<std::uint64_t>(limit.rlim_max)};
}

ProcessUsage processUsage() {
    // Fields of /proc/self/stat (proc(5)): times in clock ticks, the start since boot, the
    // resident size in pages.
    constexpr std::size_t kUserTime = 14, kSystemTime = 15, kStartTime = 22, kVirtualSize = 23,
                          kResidentPages = 24;
    const std::string stat = procFile("/proc/self/stat");
    const std::vector<std::string_view> fields = statFields(stat);
    const auto ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const auto pageSize = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    ProcessUsage usage;
    usage.cpuSeconds =
        static_cast<double>(statField(fields, kUserTime) + statField(fields, kSystemTime)) /
        ticksPerSecond;
    usage.residentBytes = statField(fields, kResidentPages) * pageSize;
    usage.virtualBytes = statField(fields, kVirtualSize);
    usage.openDescriptors = openDescriptors();
    if (rlimit limit{}; getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        usage.maxDescriptors = static_cast<std::uint64_t>(limit.rlim_cur);
    }
    if (const std::uint64_t boot = bootTime(); boot != 0 && !fields.empty()) {
        usage.startTimeSeconds =
            static_cast<double>(boot) +
            static_cast<double>(statField(fields, kStartTime)) / ticksPerSecond;
    }
    return usage;
}

void releaseFreeHeap() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

bool standardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void nameThisThread(const char* name) {
    char kept[16] = {};
    std::string_view(name).copy(kept, sizeof kept - 1);
    ::pthread_setname_np(::pthread_self(), kept);
}

}  // namespace platform
