// The ledger's lines: times in RFC 3339 UTC with microseconds, and the fields of a report
// that failed and of a drill with an end.
#include <gtest/gtest.h>

#include "record/ledger.h"

namespace fleet {
namespace {

using namespace std::chrono_literals;

TEST(Rfc3339, WritesUtcWithMicroseconds) {
    const std::pair<std::chrono::microseconds, std::string> cases[] = {
        {0us, "1970-01-01T00:00:00.000000Z"},
        {951'782'400s + 123'456us, "2000-02-29T00:00:00.123456Z"},
        {1'797'379'200s + 86'399'999'999us, "2026-12-16T23:59:59.999999Z"},
        {4'102'444'800s + 7us, "2100-01-01T00:00:00.000007Z"},
    };
    for (const auto& [since, text] : cases) EXPECT_EQ(rfc3339(since), text);
}

TEST(LedgerLines, AFailedReportCarriesItsErrorAndADrillItsEnd) {
    Ledger ledger(1'797'379'200s);
    const mqtt::Time resent[] = {mqtt::Time(3s)};
    ledger.report({7, "02B7E4610007", false, 0, 41, std::uint16_t{9}, mqtt::Time(1s),
                   mqtt::Time(2s), resent, std::nullopt, Outcome::Failed, "topic \"x\" too long"});
    ledger.drill(7, "02B7E4610007", mqtt::Time(4s), "cut", mqtt::Time(49s));
    ledger.lost(7, "02B7E4610007", mqtt::Time(4s),
                {mqtt::ErrorKind::Unreachable, "read tcp a->b: network is unreachable"});
    EXPECT_EQ(
        ledger.take(),
        R"({"record":"report","pad":7,"device_id":"02B7E4610007","topic":"sensor","data_type":0,"mode":41,"packet_id":9,"queued":"2026-12-16T00:00:01.000000Z","written":"2026-12-16T00:00:02.000000Z","resent":["2026-12-16T00:00:03.000000Z"],"acked":null,"latency_ms":null,"outcome":"failed","error":"topic \"x\" too long"}
{"record":"drill","pad":7,"device_id":"02B7E4610007","at":"2026-12-16T00:00:04.000000Z","action":"cut","until":"2026-12-16T00:00:49.000000Z"}
{"record":"lost","pad":7,"device_id":"02B7E4610007","at":"2026-12-16T00:00:04.000000Z","cause":"read tcp a->b: network is unreachable"}
)");
    EXPECT_EQ(ledger.take(), "");  // taken once
}

}  // namespace
}  // namespace fleet
