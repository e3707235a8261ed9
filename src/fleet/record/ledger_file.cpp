#include "record/ledger_file.h"

#include <cerrno>

#include "net.h"

namespace fleet {

std::variant<std::unique_ptr<LedgerFile>, std::string> LedgerFile::open(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file) return "cannot write the ledger " + path + ": " + platform::errorText(errno);
    return std::unique_ptr<LedgerFile>(new LedgerFile(path, file));
}

LedgerFile::~LedgerFile() { std::fclose(file_); }

void LedgerFile::write(std::string_view lines) {
    std::lock_guard guard(lock_);
    if (failed_ || lines.empty()) return;
    errno = 0;
    if (std::fwrite(lines.data(), 1, lines.size(), file_) == lines.size() &&
        std::fflush(file_) == 0) {
        return;
    }
    failed_ = true;
    std::fprintf(stderr,
                 "excute-fleet: writing the ledger %s failed (%s); the run goes on without it\n",
                 path_.c_str(), platform::errorText(errno).c_str());
}

}  // namespace fleet
