/*
 * Checks the log line format, its delivery to standard error and the fatal exit. formatLogLine is
 * tested as a pure function on fixed times, and stampsBetween then uses it to list the prefixes
 * that a line logged during a test may carry, as the clock can tick meanwhile. logLine is observed
 * through captured standard error, from one thread and from several at once. logFatal ends the
 * process, so it runs in a death test whose output is compared in full through MatchesWhole.
 */
#include "log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "standard_streams.h"
#include "system.h"

namespace {

using sim::formatLogLine;
using sim::logFatal;
using sim::logLine;

// std::tm counts years from 1900 and months from 0, so the year 987 is stored as -913 and January
// as 0.
std::tm makeTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm time{};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    return time;
}

// The "YYYY/MM/DD HH:MM:SS " prefixes of every second from `first` to `last`.
std::set<std::string> stampsBetween(std::time_t first, std::time_t last) {
    std::set<std::string> stamps;
    for (std::time_t second = first; second <= last; ++second) {
        // The prefix is 20 characters long: 10 for the date, 8 for the time and a space after
        // each.
        stamps.insert(formatLogLine(platform::localTime(second), "").substr(0, 20));
    }
    return stamps;
}

TEST(LogFormat, WritesDateTimeMessageAndOneLineFeed) {
    struct Case {
        std::tm time;
        std::string message;
        std::string expected;
    };
    // A line feed is added just where the message does not already end in one: "ends\n" keeps its
    // single one, "blank\n\n" keeps both, and an empty message still gives a complete line.
    const Case cases[] = {
        {makeTime(2024, 1, 2, 3, 4, 5), "hello", "2024/01/02 03:04:05 hello\n"},
        {makeTime(2023, 12, 31, 0, 0, 0), "midnight", "2023/12/31 00:00:00 midnight\n"},
        {makeTime(2025, 6, 30, 23, 59, 59), "late", "2025/06/30 23:59:59 late\n"},
        {makeTime(987, 10, 11, 12, 13, 14), "old", "0987/10/11 12:13:14 old\n"},
        {makeTime(2024, 2, 29, 9, 0, 7), "", "2024/02/29 09:00:07 \n"},
        {makeTime(2024, 2, 29, 9, 0, 7), "ends\n", "2024/02/29 09:00:07 ends\n"},
        {makeTime(2024, 2, 29, 9, 0, 7), "\n", "2024/02/29 09:00:07 \n"},
        {makeTime(2024, 2, 29, 9, 0, 7), "two\nparts", "2024/02/29 09:00:07 two\nparts\n"},
        {makeTime(2024, 2, 29, 9, 0, 7), "blank\n\n", "2024/02/29 09:00:07 blank\n\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatLogLine(c.time, c.message), c.expected);
    }
}

TEST(LogLine, WritesTheLocalTimeStampedLineToStandardError) {
    const std::time_t before = std::time(nullptr);
    testing::internal::CaptureStderr();
    logLine("Connected to MQTT broker: tcp://host:1883");
    const std::string output = testing::internal::GetCapturedStderr();
    const std::time_t after = std::time(nullptr);

    // This has to stop the test on short output, because substr(20) throws when the string has
    // fewer than 20 characters.
    ASSERT_GE(output.size(), 20u);
    EXPECT_TRUE(stampsBetween(before, after).count(output.substr(0, 20))) << output;
    EXPECT_EQ(output.substr(20), "Connected to MQTT broker: tcp://host:1883\n");
}

TEST(LogLine, LinesOfConcurrentThreadsStayWhole) {
    constexpr int kThreadCount = 8;
    constexpr int kLinesPerThread = 200;
    // Long lines give a write that is split or interleaved more chance to show.
    const std::string padding(400, '.');

    const std::time_t before = std::time(nullptr);
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreadCount; ++t) {
        // t is captured by value because the loop goes on changing it; padding may be a reference
        // because the threads are joined before it goes out of scope.
        threads.emplace_back([t, &padding] {
            for (int n = 0; n < kLinesPerThread; ++n) {
                logLine("thread " + std::to_string(t) + " line " + std::to_string(n) + padding);
            }
        });
    }
    // The capture must not end before the threads do, or late lines would escape it.
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::string output = testing::internal::GetCapturedStderr();
    const std::set<std::string> stamps = stampsBetween(before, std::time(nullptr));

    const std::regex linePattern("(.{20})thread ([0-9]+) line ([0-9]+)" + padding);
    std::set<std::pair<int, int>> seen;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch match;
        // An assertion, so that std::stoi below never sees the empty groups of a failed match.
        ASSERT_TRUE(std::regex_match(line, match, linePattern)) << line;
        EXPECT_TRUE(stamps.count(match[1].str())) << line;
        // emplace reports false for a pair already present, which catches a line written twice;
        // the count of 1600 below catches lost ones.
        EXPECT_TRUE(seen.emplace(std::stoi(match[2].str()), std::stoi(match[3].str())).second)
            << line;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreadCount * kLinesPerThread));
    // std::getline accepts a last line without its line feed, so that is checked separately.
    EXPECT_EQ(output.back(), '\n');
}

// A text that matches the whole of a std::regex: the death tests' own regular expressions
// are POSIX ones on Linux but of a far simpler kind on Windows.
class MatchesWhole : public testing::MatcherInterface<const std::string&> {
public:
    explicit MatchesWhole(std::string pattern) : pattern_(std::move(pattern)), regex_(pattern_) {}

    bool MatchAndExplain(const std::string& text, testing::MatchResultListener*) const override {
        return std::regex_match(text, regex_);
    }
    void DescribeTo(std::ostream* os) const override {
        *os << "matches the whole of regular expression \"" << pattern_ << "\"";
    }

private:
    // Must stay declared before regex_: members are initialised in declaration order, and the
    // constructor builds regex_ from pattern_.
    std::string pattern_;
    std::regex regex_;
};

testing::Matcher<const std::string&> matchesWhole(std::string pattern) {
    // The returned Matcher takes ownership of the new object.
    return testing::MakeMatcher(new MatchesWhole(std::move(pattern)));
}

// Writes to standard error because that is the stream the death test compares; if this handler
// ran, its line would break the whole-text match.
void reportCleanUp() { platform::writeText(platform::standardError(), "clean-up ran\n"); }

TEST(LogFatalDeathTest, WritesTheLineAndExitsWithStatusOneWithoutCleanUp) {
    // This style runs the death test in a freshly started copy of the test program, so the child
    // does not depend on threads or state of the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(reportCleanUp);
            logFatal("Failed to connect to MQTT broker: no servers defined to connect to");
        },
        testing::ExitedWithCode(1),
        matchesWhole("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                     "Failed to connect to MQTT broker: no servers defined to connect to\n"));
}

}  // namespace
