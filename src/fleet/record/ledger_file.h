// The ledger's file, shared by the loops: each hands it its lines at least once a second, and a
// thread of its own writes them, so that a slow disk never holds up a loop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>

namespace fleet {

class LedgerFile {
public:
    // Writes and flushes all of the lines, or tells why it could not.
    using Sink = std::function<std::error_code(std::string_view lines)>;

    // The most bytes handed over and not yet written. The loops never wait for the disk: a
    // run's timing is what it measures, and a loop held up by its own record would skew it. So
    // a disk this far behind is a failed write: the ledger is given up and what it held let go,
    // and memory stays bounded. 64 MiB is some 19 s of 10,000 pads reporting every second
    // (3.4 MiB/s), past any passing stall of a sound disk.
    static constexpr std::size_t kMostHeld = std::size_t{64} << 20;

    // The file, created or emptied; or why it cannot be.
    static std::variant<std::unique_ptr<LedgerFile>, std::string> open(const std::string& path);
    // Lines to `sink`, which `path` names in the message of a failure.
    LedgerFile(std::string path, Sink sink, std::size_t mostHeld = kMostHeld);
    // Closes, if not closed yet.
    ~LedgerFile();
    LedgerFile(const LedgerFile&) = delete;
    LedgerFile& operator=(const LedgerFile&) = delete;

    // Hands the lines over to be written after those handed over before, and returns at once,
    // `lines` left empty but holding memory of lines written before: a loop gathers a second's
    // lines in it again without growing a buffer each second. The first failure (a full disk,
    // or the bound above) is told in one line on standard error, and nothing more is written:
    // the run goes on without a ledger.
    void write(std::string& lines);

    // Writes what was handed over, then ends the writing thread and closes the sink. Lines
    // handed over later are not written.
    void close();

private:
    void writeHandedOver();
    // Tells the failure and lets go of what waits; under `lock_`.
    void giveUp(const std::string& why);

    std::string path_;
    Sink sink_;  // the writing thread's until it ends
    std::size_t mostHeld_;
    std::mutex lock_;
    std::condition_variable handedOver_;
    std::string waiting_;      // handed over, to be written next
    std::size_t writing_ = 0;  // bytes being written
    bool failed_ = false;
    bool closing_ = false;
    std::thread writer_;  // last: it starts once the rest is made
};

}  // namespace fleet
