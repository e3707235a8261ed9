// The ledger's file, shared by the loops: each writes its lines at least once a second.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace fleet {

class LedgerFile {
public:
    // The file, created or emptied; or why it cannot be.
    static std::variant<std::unique_ptr<LedgerFile>, std::string> open(const std::string& path);
    ~LedgerFile();
    LedgerFile(const LedgerFile&) = delete;
    LedgerFile& operator=(const LedgerFile&) = delete;

    // Writes and flushes the lines. The first failure (a full disk) is told in one line on
    // standard error, and nothing more is written: the run goes on without a ledger.
    void write(std::string_view lines);

private:
    LedgerFile(std::string path, std::FILE* file) : path_(std::move(path)), file_(file) {}

    std::mutex lock_;
    std::string path_;
    std::FILE* file_;
    bool failed_ = false;
};

}  // namespace fleet
