// excute-fleet's status line and summary, from made-up figures of a fleet.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "app/status_text.h"
#include "app/summary_text.h"
#include "support/named_cases.h"

namespace fleet {
namespace {

using testsupport::PrintTo;

// Fills a whole table from the few causes a test names. Causes left out stay 0, and a cause given
// twice keeps its last count, since counts are assigned and not added.
TriesByCause triesOf(std::initializer_list<std::pair<TryCause, std::int64_t>> counts) {
    TriesByCause tries{};
    for (const auto& [cause, count] : counts) tries[static_cast<std::size_t>(cause)] = count;
    return tries;
}

// The name becomes part of the test's name through caseName, so it has to be unique and made of
// letters and digits.
struct StatusCase {
    const char* name;
    // The totals at the time of the line before. The status line tells only what was added since
    // then.
    TriesByCause triesBefore;
    const char* expectedEnd;  // what follows "switched off 1"
};

class FleetStatusLine : public testing::TestWithParam<StatusCase> {};

// The current figures are the same in each case; only the earlier totals vary, so the end of the
// line depends on the difference alone.
TEST_P(FleetStatusLine, TellsTheFleetAndWhyTheTriesSinceTheLineBeforeFailed) {
    StatusFigures figures;
    figures.pads = 10;
    figures.online = 7;
    figures.reconnecting = 2;
    figures.acknowledged = 40;
    figures.inFlight = 3;
    figures.switchedOff = 1;
    figures.tries = triesOf(
        {{TryCause::Connected, 9}, {TryCause::CertificateNotTrusted, 2}, {TryCause::TimedOut, 5}});
    EXPECT_EQ(statusLineOf(figures, GetParam().triesBefore),
              std::string("online 7/10, reconnecting 2, acknowledged 40, in flight 3, switched "
                          "off 1") +
                  GetParam().expectedEnd);
}

// Worked differences: time-outs going from 2 to 5 give "timed out 3", while connections going from
// 4 to 9 add nothing, because they are not failures. With all earlier counts at 0 the totals
// themselves are shown.
INSTANTIATE_TEST_SUITE_P(
    Cases, FleetStatusLine,
    testing::Values(StatusCase{"NoTriesSince",
                               triesOf({{TryCause::Connected, 9},
                                        {TryCause::CertificateNotTrusted, 2},
                                        {TryCause::TimedOut, 5}}),
                               ""},
                    StatusCase{"OnlyConnectionsSince",
                               triesOf({{TryCause::Connected, 4},
                                        {TryCause::CertificateNotTrusted, 2},
                                        {TryCause::TimedOut, 5}}),
                               ""},
                    StatusCase{"OneCauseSince",
                               triesOf({{TryCause::Connected, 9},
                                        {TryCause::CertificateNotTrusted, 2},
                                        {TryCause::TimedOut, 2}}),
                               ", tries failing: timed out 3"},
                    StatusCase{"SeveralCausesInTheirOrder", TriesByCause{},
                               ", tries failing: certificate not trusted 2, timed out 5"}),
    testsupport::caseName);

TEST(FleetSummary, TellsEachFigureOfTheRunWithTheFailedTriesAndAnUncheckedCertificate) {
    SummaryFigures figures;
    figures.pads = 10;
    figures.reconnections = 3;
    // The order is data type 0, 1, 2 and then the online reports; the sum 10 + 20 + 25 + 5 gives
    // the 60 of the expected line.
    figures.published = {10, 20, 25, 5};
    figures.acknowledged = {9, 19, 24, 5};
    // Counts how the reports ended: acknowledged, failed, lost at power-off and open at the stop.
    // The 57 equals the sum of the line above, and all four add up to the 60 published.
    figures.settled = {57, 1, 2, 0};
    // 13 + 1 + 2 gives the 16 tries. Causes with a count of 0 are left out of the brackets.
    figures.tries = triesOf(
        {{TryCause::Connected, 13}, {TryCause::BadCredentials, 1}, {TryCause::TimedOut, 2}});
    figures.insecure = true;
    // Latencies are added in microseconds and shown in milliseconds: the middle one of the three,
    // 20, becomes 0.020 ms. With so few values the 99th percentile is the largest, 1250.
    figures.latency.add(10);
    figures.latency.add(20);
    figures.latency.add(1250);
    const SummaryLines expected{
        {"pads", "10"},
        {"reconnections", "3"},
        {"reports published", "60 (data type 0: 10, data type 1: 20, data type 2: 25, online: 5)"},
        {"acknowledged", "57 (data type 0: 9, data type 1: 19, data type 2: 24, online: 5)"},
        {"acked", "57"},
        {"failed", "1"},
        {"lost at power-off", "2"},
        {"unacknowledged at stop", "0"},
        {"connection tries", "16 (connected: 13, bad user name or password: 1, timed out: 2)"},
        {"tls", kInsecureText},
        {"PUBACK latency", "median 0.020 ms, 99th percentile 1.250 ms, max 1.250 ms"},
    };
    EXPECT_EQ(summaryLinesOf(figures), expected);
}

// Data types with nothing to show are still listed with 0, unlike the causes of failed tries,
// which are dropped.
TEST(FleetSummary, OfARunWithoutReportsOrFailedTriesTellsZerosAndNoTlsLine) {
    SummaryFigures figures;
    figures.pads = 4;
    // No latency is added in this run, so median, percentile and maximum must come out as 0.000
    // from an empty set.
    figures.tries = triesOf({{TryCause::Connected, 4}});
    const SummaryLines expected{
        {"pads", "4"},
        {"reconnections", "0"},
        {"reports published", "0 (data type 0: 0, data type 1: 0, data type 2: 0, online: 0)"},
        {"acknowledged", "0 (data type 0: 0, data type 1: 0, data type 2: 0, online: 0)"},
        {"acked", "0"},
        {"failed", "0"},
        {"lost at power-off", "0"},
        {"unacknowledged at stop", "0"},
        {"connection tries", "4 (connected: 4)"},
        {"PUBACK latency", "median 0.000 ms, 99th percentile 0.000 ms, max 0.000 ms"},
    };
    EXPECT_EQ(summaryLinesOf(figures), expected);
}

}  // namespace
}  // namespace fleet
