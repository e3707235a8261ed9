// The ledger's file: the loops hand their lines over without waiting for the disk, a thread of
// its own writes them in the order handed over, closing writes what is left, and the first
// failure, or a disk too far behind, is told once and ends the writing.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "net.h"
#include "record/ledger_file.h"

namespace fleet {
namespace {

// Hands `lines` over as a loop does, from a buffer of its own.
void handOver(LedgerFile& file, std::string lines) { file.write(lines); }

using namespace std::chrono_literals;

constexpr auto kBound = 30s;

// A disk the test holds: every write is recorded and then waits until the test releases it
// (or the bound passes, so that a failing test still ends), answering `answer`.
class HeldSink {
public:
    explicit HeldSink(std::error_code answer = {}) : answer_(answer) {}

    LedgerFile::Sink sink() {
        return [this](std::string_view lines) {
            std::unique_lock guard(lock_);
            calls_.emplace_back(lines);
            changed_.notify_all();
            changed_.wait_for(guard, kBound, [this] { return released_; });
            ++finished_;
            return answer_;
        };
    }

    bool waitForCalls(std::size_t count) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, kBound, [&] { return calls_.size() >= count; });
    }

    void release() {
        std::lock_guard guard(lock_);
        released_ = true;
        changed_.notify_all();
    }

    std::vector<std::string> calls() {
        std::lock_guard guard(lock_);
        return calls_;
    }

    std::size_t finished() {
        std::lock_guard guard(lock_);
        return finished_;
    }

private:
    std::error_code answer_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
    std::size_t finished_ = 0;
    bool released_ = false;
};

std::string joined(const std::vector<std::string>& parts) {
    std::string all;
    for (const auto& part : parts) all += part;
    return all;
}

TEST(FleetLedgerFile, HandingOverNeverWaitsForTheDiskAndTheEndWritesEverythingInOrder) {
    for (const bool byClose : {true, false}) {
        SCOPED_TRACE(byClose ? "closed" : "destroyed");
        HeldSink held;
        auto file = std::make_unique<LedgerFile>("held", held.sink());
        handOver(*file, "a 1\n");
        ASSERT_TRUE(held.waitForCalls(1));
        handOver(*file, "b 1\nb 2\n");
        handOver(*file, "c 1\n");
        handOver(*file, "d 1\n");
        // Each write returned while the disk still held the first lines.
        EXPECT_EQ(held.finished(), 0u);
        EXPECT_EQ(held.calls().size(), 1u);
        held.release();
        if (byClose) {
            file->close();
        } else {
            file.reset();
        }
        EXPECT_EQ(joined(held.calls()), "a 1\nb 1\nb 2\nc 1\nd 1\n");
        EXPECT_EQ(held.finished(), held.calls().size());
    }
}

// A loop's buffer comes back empty from each hand-over, and once the writing has gone round,
// with the memory of lines written before: a second's lines fill it without its growing anew.
TEST(FleetLedgerFile, AHandOverLeavesTheLoopTheMemoryOfLinesWrittenBefore) {
    HeldSink held;
    held.release();
    LedgerFile file("held", held.sink());
    const std::string second(1000, 's');
    std::string lines;
    for (std::size_t handOvers = 1; handOvers <= 2; ++handOvers) {
        lines = second;
        file.write(lines);
        EXPECT_TRUE(lines.empty());
        ASSERT_TRUE(held.waitForCalls(handOvers));
    }
    lines = "last\n";
    file.write(lines);
    EXPECT_TRUE(lines.empty());
    EXPECT_GE(lines.capacity(), second.size());
    file.close();
    EXPECT_EQ(joined(held.calls()), second + second + "last\n");
}

TEST(FleetLedgerFile, LoopsHandingOverAtOnceKeepTheirOrderAndEachHandOverWhole) {
    constexpr int kLoops = 4;
    constexpr int kHandOvers = 300;
    std::mutex lock;
    std::string written;
    LedgerFile file("memory", [&](std::string_view lines) {
        std::lock_guard guard(lock);
        written += lines;
        return std::error_code();
    });
    std::vector<std::thread> loops;
    for (int loop = 0; loop < kLoops; ++loop) {
        loops.emplace_back([&file, loop] {
            for (int n = 0; n < kHandOvers; ++n) {
                const std::string id = std::to_string(loop) + " " + std::to_string(n);
                handOver(file, id + " first\n" + id + " second\n");
            }
        });
    }
    for (auto& each : loops) each.join();
    file.close();

    std::istringstream lines(written);
    std::vector<int> next(kLoops, 0);
    std::string first;
    std::string second;
    while (std::getline(lines, first)) {
        ASSERT_TRUE(std::getline(lines, second)) << first;
        std::size_t loop = 0;
        int n = 0;
        std::istringstream(first) >> loop >> n;
        ASSERT_LT(loop, next.size()) << first;
        const std::string id = std::to_string(loop) + " " + std::to_string(n);
        EXPECT_EQ(first, id + " first");
        EXPECT_EQ(second, id + " second");  // a hand-over's lines stay together
        EXPECT_EQ(n, next[loop]++);         // and each loop's come in its order
    }
    EXPECT_EQ(next, std::vector<int>(kLoops, kHandOvers));
}

TEST(FleetLedgerFile, AFileHoldsWhatWasHandedOverOnceClosed) {
    const auto path = std::filesystem::path(testing::TempDir()) /
                      ("ledger-" + std::to_string(::getpid()) + ".jsonl");
    auto opened = LedgerFile::open(path.string());
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<LedgerFile>>(opened));
    auto& file = *std::get<std::unique_ptr<LedgerFile>>(opened);
    handOver(file, "{\"record\":\"one\"}\n");
    handOver(file, "{\"record\":\"two\"}\n{\"record\":\"three\"}\n");
    file.close();
    std::ifstream in(path);
    const std::string contents{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(contents, "{\"record\":\"one\"}\n{\"record\":\"two\"}\n{\"record\":\"three\"}\n");
    std::filesystem::remove(path);

    const std::string missing =
        (path.parent_path() / ("no-folder-" + std::to_string(::getpid())) / "ledger.jsonl")
            .string();
    auto refused = LedgerFile::open(missing);
    ASSERT_TRUE(std::holds_alternative<std::string>(refused));
    EXPECT_EQ(std::get<std::string>(refused),
              "cannot write the ledger " + missing + ": " + platform::errorText(ENOENT));
}

// A failed write, or a disk so far behind that the bound of bytes held is passed: told once,
// what waited is let go and nothing more is written, without a write ever waiting.
TEST(FleetLedgerFile, TheFirstFailureIsToldOnceAndEndsTheWriting) {
    struct Case {
        const char* name;
        std::error_code answer;
        std::size_t mostHeld;
        std::string why;
    };
    const Case cases[] = {
        {"a full disk", std::make_error_code(std::errc::no_space_on_device), LedgerFile::kMostHeld,
         platform::errorText(ENOSPC)},
        // "a\n" being written and "bb\n", "cc\n" waiting make 8 bytes; "d\n" passes the bound.
        {"a disk too far behind", {}, 8, "the disk fell 8 bytes behind"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        HeldSink held(each.answer);
        testing::internal::CaptureStderr();
        {
            LedgerFile file("ledger.jsonl", held.sink(), each.mostHeld);
            handOver(file, "a\n");
            ASSERT_TRUE(held.waitForCalls(1));
            for (const char* lines : {"bb\n", "cc\n", "d\n"}) handOver(file, lines);
            EXPECT_EQ(held.finished(), 0u);
            held.release();
            handOver(file, "e\n");
            file.close();
        }
        const std::string told = testing::internal::GetCapturedStderr();
        EXPECT_EQ(held.calls(), std::vector<std::string>{"a\n"});
        EXPECT_EQ(told, "excute-fleet: writing the ledger ledger.jsonl failed (" + each.why +
                            "); the run goes on without it\n");
    }
}

}  // namespace
}  // namespace fleet
