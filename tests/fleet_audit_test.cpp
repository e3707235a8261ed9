// The audit without I/O: which topics it asks for and whose reports it reads on them, which
// payloads it knows, and how an audited pad matches what the subscriber received to the
// reports it wrote, on a virtual clock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "model/audit_topics.h"
#include "model/pad.h"
#include "mqtt/packets.h"
#include "pad/reports.h"
#include "record/ledger.h"
#include "support/named_cases.h"
#include "support/written_bytes.h"

namespace fleet {
namespace {

using namespace std::chrono_literals;
using mqtt::Time;
using mqtt::packets::Bytes;
using testsupport::PrintTo;

// Pad n has the device id kFirstId + n, and topics spell it as twelve upper-case hex digits. Pad
// 10 is therefore ...000A and pad 19 is ...0013 in the expected texts below.
constexpr std::uint64_t kFirstId = 0x02B7E4610000;

// An owner of nullopt means that the topic belongs to no pad of the block. In TopicOwner the
// number counts from the start of the fleet, not of the block, and the flag is true for the online
// topic and false for the sensor topic.
struct OwnerCase {
    const char* name;
    std::string topic;
    std::optional<TopicOwner> owner;
};

class AuditTopicOwner : public testing::TestWithParam<OwnerCase> {};

// A subscriber may hold just a part of the fleet, so a topic that is well formed but belongs to a
// pad outside its block must come back without an owner.
TEST_P(AuditTopicOwner, IsThePadOfTheBlockWhoseTopicItIsExactly) {
    // Pads 10 to 19 of the fleet.
    EXPECT_EQ(topicOwner(GetParam().topic, kFirstId, {10, 10}), GetParam().owner);
}

// The ids around the block test both of its ends: 0A and 13 (pads 10 and 19) are in, 09 and 14 are
// out. 02B7E460FFFF is one below the fleet's first id, where an unsigned subtraction would wrap to
// a huge pad number. The other cases show that the match is exact: upper-case digits, all twelve
// of them, and nothing more after the suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, AuditTopicOwner,
    testing::Values(
        OwnerCase{"FirstPadsSensor", "Pelmar/Kimbral/Kimbral_RC-02B7E461000A/sensor",
                  TopicOwner{10, false}},
        OwnerCase{"LastPadsOnline", "Pelmar/Kimbral/Kimbral_RC-02B7E4610013/online",
                  TopicOwner{19, true}},
        OwnerCase{"PadBeforeTheBlock", "Pelmar/Kimbral/Kimbral_RC-02B7E4610009/sensor",
                  std::nullopt},
        OwnerCase{"PadAfterTheBlock", "Pelmar/Kimbral/Kimbral_RC-02B7E4610014/sensor",
                  std::nullopt},
        OwnerCase{"IdBelowTheFleetsFirst", "Pelmar/Kimbral/Kimbral_RC-02B7E460FFFF/sensor",
                  std::nullopt},
        OwnerCase{"LowerCaseId", "Pelmar/Kimbral/Kimbral_RC-02b7e461000a/sensor", std::nullopt},
        OwnerCase{"ShortId", "Pelmar/Kimbral/Kimbral_RC-2B7E461000A/sensor", std::nullopt},
        OwnerCase{"OtherSuffix", "Pelmar/Kimbral/Kimbral_RC-02B7E461000A/sensors", std::nullopt},
        OwnerCase{"OtherPrefix", "pelmar/Kimbral/Kimbral_RC-02B7E461000A/sensor", std::nullopt},
        OwnerCase{"Empty", "", std::nullopt},
        OwnerCase{"PrefixAndSuffixAlone", "Pelmar/Kimbral/Kimbral_RC-/online", std::nullopt}),
    testsupport::caseName);

TEST(AuditFilters, AreEachPadsTwoTopicsInTheOrderOfThePads) {
    // The block is a first pad and a count, so {10, 2} means pads 10 and 11 and gives four
    // filters.
    const auto filters = auditFilters(kFirstId, {10, 2});
    EXPECT_EQ(filters, (std::vector<std::string>{
                           "Pelmar/Kimbral/Kimbral_RC-02B7E461000A/sensor",
                           "Pelmar/Kimbral/Kimbral_RC-02B7E461000A/online",
                           "Pelmar/Kimbral/Kimbral_RC-02B7E461000B/sensor",
                           "Pelmar/Kimbral/Kimbral_RC-02B7E461000B/online",
                       }));
    // Reading each filter back ties the two functions together: if their spelling of a topic
    // drifted apart, the audit would subscribe to topics whose messages it could not assign to a
    // pad.
    for (const auto& filter : filters) EXPECT_TRUE(topicOwner(filter, kFirstId, {10, 2}));
}

// Finding a payload must give back the one shared view of it, not merely equal text, so the checks
// compare data() pointers. The copy has a buffer of its own, which means the lookup has to go by
// content.
TEST(SharedPayloads, TheBytesOfAPayloadFindItsOwnView) {
    for (std::int64_t type = 0; type < 3; ++type) {
        for (std::int64_t mode = 0; mode < 60; ++mode) {
            const std::string_view payload = pad::sharedBedReportJson(type, mode);
            const std::string copy(payload);
            const auto found = pad::sharedPayloadOf(copy);
            ASSERT_TRUE(found) << type << " " << mode;
            EXPECT_EQ(found->data(), payload.data()) << type << " " << mode;
            EXPECT_EQ(copy, pad::bedReportJson(type, mode));
        }
    }
    EXPECT_EQ(pad::sharedPayloadOf(std::string(pad::sharedOnlineReportJson()))->data(),
              pad::sharedOnlineReportJson().data());
    // Near misses are unknown payloads: neither nothing at all nor the online report with one
    // space added finds a view.
    EXPECT_FALSE(pad::sharedPayloadOf(""));
    EXPECT_FALSE(pad::sharedPayloadOf(std::string(pad::sharedOnlineReportJson()) + " "));
}

// An audited pad connected at level 4 to a broker it drives by hand: its reports are written,
// acknowledged and delivered when the test says, on a clock the test moves.
class AuditedPad {
public:
    // The ledger is given the wall-clock second that virtual time 0 stands for, so a delivery at
    // now = 1 ms is recorded with a fraction of .001000.
    AuditedPad() : ledger_(std::chrono::seconds(1'797'379'200)), pad_(0, kFirstId, room_) {
        // The ledger is attached before the pad starts, so that the connection's try is recorded
        // too. The calls then follow a real connection: start, dial, open, write the CONNECT, and
        // receive a CONNACK whose last byte, return code 0, accepts it.
        stats_.ledger = &ledger_;
        pad_.start(now, stats_);
        pad_.dialling(now);
        pad_.opened(now, {"127.0.0.1:40000", "127.0.0.1:1883"}, stats_);
        writeOut();
        pad_.received(now, Bytes{0x20, 0x02, 0x00, 0x00}, stats_);
    }

    Time now{0};
    PadStats& stats() { return stats_; }
    Pad& pad() { return pad_; }

    // Writes what the pad asks to write; the packet identifiers of the PUBLISHes in it.
    std::vector<std::uint16_t> writeOut() {
        // Taking the actions also finishes the writes, all at the current now. A test therefore
        // sets the moment from which a report's latency counts by moving now before it calls
        // switchMode and writeOut.
        std::vector<std::uint16_t> ids;
        std::vector<mqtt::Action> actions;
        pad_.takeConnectionActions(actions);
        for (const auto& action : actions) {
            const auto* write = std::get_if<mqtt::action::Write>(&action);
            if (!write) continue;
            // Each write gets its own decoder, so a packet has to lie whole within one write to be
            // seen here.
            mqtt::packets::Decoder decoder;
            decoder.feed(testsupport::writtenBytes(*write));
            while (auto packet = decoder.next()) {
                // std::get throws if the decoder gives something other than a packet, which fails
                // the test instead of passing over bad bytes.
                const auto& decoded = std::get<mqtt::packets::Packet>(*packet);
                if (const auto* publish = std::get_if<mqtt::packets::Publish>(&decoded)) {
                    ids.push_back(publish->packetId);
                }
            }
            pad_.writeDone(now, std::nullopt, write->bytes.size(), stats_);
        }
        return ids;
    }

    // The PUBACK goes in as encoded bytes through received(), the same way as the CONNACK in the
    // constructor.
    void acknowledge(std::uint16_t id) {
        pad_.received(now, mqtt::packets::encodeAck(mqtt::packets::Type::Puback, id), stats_);
    }

    // The lookup yields nullopt for bytes that no pad sends. The raw bytes are passed beside it
    // because an unmatched record quotes them.
    void deliver(bool onlineTopic, std::string_view bytes) {
        pad_.delivered(now, onlineTopic, pad::sharedPayloadOf(bytes), bytes, stats_);
    }

    // The ledger's records since the last call.
    std::vector<nlohmann::json> records() {
        // Taking the text empties the ledger, so tests call this once just to drop records they
        // don't care about. Every line must be a JSON document of its own, or parse throws.
        std::vector<nlohmann::json> parsed;
        std::istringstream lines(ledger_.take());
        for (std::string line; std::getline(lines, line);) {
            parsed.push_back(nlohmann::json::parse(line));
        }
        return parsed;
    }

private:
    // The audited flag must be set before room_ is built from the settings, hence the lambda.
    // Members are initialised in the order of their declaration, so settings_ has to stay before
    // room_, and room_ before pad_.
    PadSettings settings_ = [] {
        PadSettings settings;
        settings.audited = true;
        return settings;
    }();
    PadRoom room_{settings_};
    Ledger ledger_;
    Pad pad_;
    PadStats stats_;
};

// A string of its own, as a subscriber would hold the bytes, and not the shared view itself.
const std::string kOnline(pad::sharedOnlineReportJson());

// The online report written at 0 and acknowledged; the pad then reports, as excute does.
std::uint16_t onlineReportOut(AuditedPad& pad) {
    // Call this once per pad, before anything else is written; at() throws when no PUBLISH came
    // out, so no made-up id is used.
    const auto ids = pad.writeOut();
    EXPECT_EQ(ids.size(), 1u);
    return ids.at(0);
}

// The two events come at 1 ms and 3 ms in either order, and the record appears only after the
// second. Latency runs from the writing at 0 to the delivery, whenever the PUBACK comes: 1 ms if
// the delivery was first, 3 ms if it was last.
TEST(AuditedPad, ARecordWaitsForBothItsPubackAndItsDelivery) {
    for (const bool deliveredFirst : {false, true}) {
        AuditedPad run;
        const std::uint16_t id = onlineReportOut(run);
        run.records();  // the connection's try
        run.now = Time(1ms);
        if (deliveredFirst) {
            run.deliver(true, kOnline);
        } else {
            run.acknowledge(id);
            // Only an acknowledged report counts as awaiting delivery, so this is checked in the
            // branch where the PUBACK comes first.
            EXPECT_EQ(run.stats().awaitingDelivery.load(), 1);
        }
        EXPECT_TRUE(run.records().empty());
        run.now = Time(3ms);
        deliveredFirst ? run.acknowledge(id) : run.deliver(true, kOnline);
        const auto records = run.records();
        ASSERT_EQ(records.size(), 1u) << deliveredFirst;
        EXPECT_EQ(records[0]["outcome"], "acked");
        EXPECT_EQ(records[0]["e2e_ms"], deliveredFirst ? 1.0 : 3.0);
        EXPECT_EQ(records[0]["duplicates"], 0);
        EXPECT_EQ(records[0]["delivered"],
                  deliveredFirst ? "2026-12-16T00:00:00.001000Z" : "2026-12-16T00:00:00.003000Z");
        EXPECT_EQ(run.stats().delivered.load(), 1u);
        EXPECT_EQ(run.stats().awaitingDelivery.load(), 0);
        EXPECT_EQ(run.stats().settled[static_cast<std::size_t>(Outcome::Acked)].load(), 1u);
    }
}

TEST(AuditedPad, ReportsAlikeAreMatchedInTheOrderTheyWereWritten) {
    AuditedPad run;
    // Settling the online report first leaves only the two console reports to be matched and
    // recorded.
    run.acknowledge(onlineReportOut(run));
    run.deliver(true, kOnline);
    run.records();
    // Two console reports of the same mode, written at 10 and 12 ms: the same bytes.
    run.now = Time(10ms);
    run.pad().switchMode(run.now, 5, run.stats());
    const auto first = run.writeOut();
    run.now = Time(12ms);
    run.pad().switchMode(run.now, 5, run.stats());
    const auto second = run.writeOut();
    ASSERT_EQ(first.size() + second.size(), 2u);
    const std::string payload(pad::sharedBedReportJson(0, 5));
    run.now = Time(30ms);
    // The first delivery goes to the older report: 30 - 10 = 20 ms, then 31 - 12 = 19 ms. Matched
    // the other way round, the latencies would be 21 and 18 ms.
    run.deliver(false, payload);
    run.now = Time(31ms);
    run.deliver(false, payload);
    run.acknowledge(first[0]);
    run.acknowledge(second[0]);
    const auto records = run.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["packet_id"], first[0]);
    EXPECT_EQ(records[0]["e2e_ms"], 20.0);
    EXPECT_EQ(records[1]["packet_id"], second[0]);
    EXPECT_EQ(records[1]["e2e_ms"], 19.0);
}

// Where a copy is counted depends on whether the report's record is already out. Before that it
// raises the record's own duplicates field; afterwards it needs a separate record, as the written
// line can't change. The counter in the stats takes in both, 1 + 1 = 2, while delivered stays at
// 1.
TEST(AuditedPad, ACopyCountsAgainstItsReportAndOnceRecordedStandsApart) {
    AuditedPad run;
    const std::uint16_t id = onlineReportOut(run);
    run.records();
    run.deliver(true, kOnline);
    run.deliver(true, kOnline);  // before the PUBACK: the report's own
    run.acknowledge(id);
    auto records = run.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["duplicates"], 1);
    run.now = Time(5ms);
    run.deliver(true, kOnline);  // after its record: one of its own
    records = run.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["record"], "duplicate");
    EXPECT_EQ(records[0]["topic"], "online");
    EXPECT_EQ(run.stats().duplicates.load(), 2u);
    EXPECT_EQ(run.stats().delivered.load(), 1u);
    EXPECT_EQ(run.stats().unmatched.load(), 0u);
}

// The pad must remember more than its latest report: mode 5 comes again after mode 6 has been
// settled, and would count as unmatched if only the last payload were kept.
TEST(AuditedPad, ACopyOfAnyReportRecordedBeforeIsADuplicate) {
    AuditedPad run;
    run.acknowledge(onlineReportOut(run));
    run.deliver(true, kOnline);
    // Two console reports of different modes, each acknowledged and received.
    for (const std::int64_t mode : {5, 6}) {
        run.pad().switchMode(run.now, mode, run.stats());
        run.acknowledge(run.writeOut().at(0));
        run.deliver(false, pad::sharedBedReportJson(0, mode));
    }
    run.records();
    // A broker sends what it had not seen acknowledged again after its restart: the older one.
    run.deliver(false, pad::sharedBedReportJson(0, 5));
    const auto records = run.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["record"], "duplicate");
    EXPECT_EQ(run.stats().unmatched.load(), 0u);
}

// A match needs both the topic and the payload to be those of a report written earlier. Each stray
// delivery fails differently: a known payload not yet written, an unknown one, and a written one
// on the wrong topic. None of them may use up the online report that is still waiting.
TEST(AuditedPad, WhatItNeverWroteMatchesNothing) {
    AuditedPad run;
    const std::uint16_t id = onlineReportOut(run);
    run.records();
    // A sensor report's payload before any sensor report, bytes no pad sends, and the online
    // report's payload on the sensor topic.
    run.deliver(false, pad::sharedBedReportJson(0, 0));
    run.deliver(false, "{\"x\":1}");
    run.deliver(false, kOnline);
    const auto records = run.records();
    ASSERT_EQ(records.size(), 3u);
    for (const auto& record : records) {
        EXPECT_EQ(record["record"], "unmatched");
        EXPECT_EQ(record["pad"], 0);
        // Unmatched records carry the full topic, whereas a duplicate's record has the short form
        // "online".
        EXPECT_EQ(record["topic"], "Pelmar/Kimbral/Kimbral_RC-02B7E4610000/sensor");
    }
    EXPECT_EQ(records[1]["payload"], "{\"x\":1}");
    EXPECT_EQ(run.stats().unmatched.load(), 3u);
    // The online report itself is still awaited.
    run.acknowledge(id);
    run.deliver(true, kOnline);
    EXPECT_EQ(run.records().at(0)["outcome"], "acked");
}

TEST(AuditedPad, AnAcknowledgedReportOutlivesAPowerCutAndNotTheAuditsEnd) {
    AuditedPad run;
    const std::uint16_t id = onlineReportOut(run);
    run.acknowledge(id);
    run.records();
    run.now = Time(1s);
    run.pad().powerOff(run.now, run.stats());
    // Switching the pad off may add other records, but the acknowledged report must stay open,
    // since its delivery can still come.
    for (const auto& record : run.records()) EXPECT_NE(record["record"], "report");
    EXPECT_EQ(run.stats().awaitingDelivery.load(), 1);
    // The end of the audit settles what still waits. The report leaves awaitingDelivery and is
    // counted under one outcome only, with null for the delivery time and the latency it never
    // had.
    run.pad().auditEnded(run.stats());
    const auto records = run.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["outcome"], "acked, never delivered");
    EXPECT_EQ(records[0]["delivered"], nullptr);
    EXPECT_EQ(records[0]["e2e_ms"], nullptr);
    EXPECT_EQ(run.stats().awaitingDelivery.load(), 0);
    EXPECT_EQ(run.stats().settled[static_cast<std::size_t>(Outcome::AckedNeverDelivered)].load(),
              1u);
    EXPECT_EQ(run.stats().settled[static_cast<std::size_t>(Outcome::Acked)].load(), 0u);
}

}  // namespace
}  // namespace fleet
