/*
 * Passes lines from the loops to a writing thread through two buffers. write() adds to `waiting_`
 * under the lock; writeHandedOver() swaps that out and gives it to the sink unlocked. A failure or
 * too large a backlog sets `failed_` for good, after which lines are dropped.
 */
#include "record/ledger_file.h"

#include <cerrno>
#include <cstdio>

#include "net.h"

namespace fleet {

std::variant<std::unique_ptr<LedgerFile>, std::string> LedgerFile::open(const std::string& path) {
    std::FILE* opened = std::fopen(path.c_str(), "w");
    if (!opened) return "cannot write the ledger " + path + ": " + platform::errorText(errno);
    // Closed with the sink, which a std::function must be able to copy.
    std::shared_ptr<std::FILE> file(opened, [](std::FILE* each) { std::fclose(each); });
    return std::make_unique<LedgerFile>(path, [file](std::string_view lines) {
        // Cleared so that an older error is not reported; EIO stands in if the failure sets none.
        errno = 0;
        if (std::fwrite(lines.data(), 1, lines.size(), file.get()) == lines.size() &&
            std::fflush(file.get()) == 0) {
            return std::error_code();
        }
        return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
    });
}

LedgerFile::LedgerFile(std::string path, Sink sink, std::size_t mostHeld)
    : path_(std::move(path)),
      sink_(std::move(sink)),
      mostHeld_(mostHeld),
      writer_([this] { writeHandedOver(); }) {}

LedgerFile::~LedgerFile() { close(); }

void LedgerFile::write(std::string& lines) {
    if (lines.empty()) return;
    std::lock_guard guard(lock_);
    // The caller's buffer is emptied here too, or it would grow for the rest of the run.
    if (failed_ || closing_) {
        lines.clear();
        return;
    }
    // Bytes at the sink count as well: with a bound of 100, 40 waiting, 30 being written and 40
    // new make 110, and the ledger is given up.
    if (waiting_.size() + writing_ + lines.size() > mostHeld_) {
        lines.clear();
        giveUp("the disk fell " + std::to_string(mostHeld_) + " bytes behind");
        return;
    }
    if (waiting_.empty()) {
        // What waited empty is the buffer the writing thread last wrote from.
        waiting_.swap(lines);
    } else {
        waiting_ += lines;
    }
    lines.clear();
    handedOver_.notify_one();
}

void LedgerFile::close() {
    {
        std::lock_guard guard(lock_);
        // Set under the lock, so the writer cannot miss it between its check and its wait.
        closing_ = true;
    }
    handedOver_.notify_one();
    if (writer_.joinable()) writer_.join();
    // Only after the join, since the writer calls the sink unlocked. Dropping it closes a file
    // made by open().
    sink_ = nullptr;
}

void LedgerFile::writeHandedOver() {
    // Taken from what waits by a swap: nothing is copied, and the disk is written unlocked.
    std::string lines;
    std::unique_lock guard(lock_);
    for (;;) {
        handedOver_.wait(guard, [this] { return !waiting_.empty() || closing_; });
        if (waiting_.empty()) return;  // closing, and all written
        lines.swap(waiting_);
        writing_ = lines.size();
        guard.unlock();
        const std::error_code error = sink_(lines);
        lines.clear();
        guard.lock();
        writing_ = 0;
        // write() may have given up while the lock was free; the failure is told once.
        if (error && !failed_) giveUp(platform::errorText(error.value()));
    }
}

void LedgerFile::giveUp(const std::string& why) {
    failed_ = true;
    // Swapping with a temporary frees the memory, which clear() need not do.
    std::string().swap(waiting_);
    std::fprintf(stderr,
                 "excute-fleet: writing the ledger %s failed (%s); the run goes on without it\n",
                 path_.c_str(), why.c_str());
}

}  // namespace fleet
