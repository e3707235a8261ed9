// The ledger's lines: times in RFC 3339 UTC with microseconds, and the fields of a report
// that failed and of a drill with an end.
#include <gtest/gtest.h>

#include "record/ledger.h"

namespace fleet {
namespace {

using namespace std::chrono_literals;

// Pins down the text the ledger writes, by feeding it records and comparing what it hands back
// character for character. One test checks rfc3339 alone. The other two build a Ledger on a base
// of 1'797'379'200 s, which is 2026-12-16T00:00:00Z, so a loop time of mqtt::Time(4s) reads back
// as 00:00:04 of that day. Records pile up in the ledger until take() returns them as one JSON
// object per line, in the order they were made, and leaves it empty. Key order, nulls and the
// final newline are therefore part of what is tested.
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
    // The base is added to each loop time, so the seconds in the expected text can be read
    // straight off the mqtt::Time arguments.
    Ledger ledger(1'797'379'200s);
    const mqtt::Time resent[] = {mqtt::Time(3s)};
    // No acknowledgement means acked and latency_ms are null. The first false selects the topic
    // "sensor"; the later one says the report was not audited, which leaves out delivered,
    // duplicates and e2e_ms altogether.
    ledger.report({7, "02B7E4610007", false, 0, 41, std::uint16_t{9}, mqtt::Time(1s),
                   mqtt::Time(2s), resent, std::nullopt, Outcome::Failed, "topic \"x\" too long",
                   false, std::nullopt, 0});
    ledger.drill(7, "02B7E4610007", mqtt::Time(4s), "cut", mqtt::Time(49s));
    // Just the error's message reaches the line, as cause; its kind does not appear.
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

TEST(LedgerLines, AnAuditedReportCarriesItsDeliveryAndAStrangersMessageItsBytes) {
    Ledger ledger(1'797'379'200s);
    // Latency runs from written, not queued: 3 s - 2 s gives 1000 ms. The end-to-end time also
    // starts there: 2.0015 s - 2 s gives 1.5 ms. An online report has a null data_type even though
    // 0 is passed.
    ledger.report({7,
                   "02B7E4610007",
                   true,
                   0,
                   0,
                   std::uint16_t{1},
                   mqtt::Time(1s),
                   mqtt::Time(2s),
                   {},
                   mqtt::Time(3s),
                   Outcome::Acked,
                   {},
                   true,
                   mqtt::Time(2s + 1500us),
                   2});
    // Acknowledged but with no delivery time: since the report is audited, delivered and e2e_ms
    // stay in the line as null.
    ledger.report({7,
                   "02B7E4610007",
                   true,
                   0,
                   0,
                   std::uint16_t{2},
                   mqtt::Time(4s),
                   mqtt::Time(4s),
                   {},
                   mqtt::Time(5s),
                   Outcome::AckedNeverDelivered,
                   {},
                   true,
                   std::nullopt,
                   0});
    ledger.duplicate(7, "02B7E4610007", false, mqtt::Time(6s));
    ledger.unmatched(7, "02B7E4610007", "Pelmar/Kimbral/Kimbral_RC-02B7E4610007/sensor",
                     mqtt::Time(7s), "{\"x\":1}");
    // Bytes a JSON text cannot carry as they are go in hexadecimal; a long payload is cut to
    // its first 1024 bytes, its size kept.
    ledger.unmatched(std::nullopt, {}, "a/\xff", mqtt::Time(8s), std::string("\x01\xfe", 2));
    // Six bytes over the limit: the line must say 1030 bytes yet carry 1024.
    ledger.unmatched(std::nullopt, {}, "b", mqtt::Time(9s), std::string(1030, 'y'));
    EXPECT_EQ(
        ledger.take(),
        R"({"record":"report","pad":7,"device_id":"02B7E4610007","topic":"online","data_type":null,"mode":0,"packet_id":1,"queued":"2026-12-16T00:00:01.000000Z","written":"2026-12-16T00:00:02.000000Z","resent":[],"acked":"2026-12-16T00:00:03.000000Z","latency_ms":1000,"delivered":"2026-12-16T00:00:02.001500Z","duplicates":2,"e2e_ms":1.5,"outcome":"acked","error":null}
{"record":"report","pad":7,"device_id":"02B7E4610007","topic":"online","data_type":null,"mode":0,"packet_id":2,"queued":"2026-12-16T00:00:04.000000Z","written":"2026-12-16T00:00:04.000000Z","resent":[],"acked":"2026-12-16T00:00:05.000000Z","latency_ms":1000,"delivered":null,"duplicates":0,"e2e_ms":null,"outcome":"acked, never delivered","error":null}
{"record":"duplicate","pad":7,"device_id":"02B7E4610007","topic":"sensor","delivered":"2026-12-16T00:00:06.000000Z"}
{"record":"unmatched","pad":7,"device_id":"02B7E4610007","topic":"Pelmar/Kimbral/Kimbral_RC-02B7E4610007/sensor","delivered":"2026-12-16T00:00:07.000000Z","bytes":7,"payload":"{\"x\":1}"}
{"record":"unmatched","pad":null,"device_id":null,"topic_hex":"612fff","delivered":"2026-12-16T00:00:08.000000Z","bytes":2,"payload_hex":"01fe"}
{"record":"unmatched","pad":null,"device_id":null,"topic":"b","delivered":"2026-12-16T00:00:09.000000Z","bytes":1030,"payload":")" +
            std::string(1024, 'y') + R"("}
)");
}

}  // namespace
}  // namespace fleet
