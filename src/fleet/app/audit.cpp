/*
 * Divides this process's pads among subscriber connections and passes each report they receive to
 * the loop that holds its pad. The loops must exist before makeAuditors runs, because the routing
 * table is copied from them once; startAudit and endAudit then work on the auditors it made. Both
 * post to the auditors' own contexts and count completions with afterAll, so that a single
 * continuation runs after the last one. At the end the auditors finish first and the loops record
 * afterwards.
 */
#include "app/audit.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "app/secrets.h"
#include "model/audit_topics.h"
#include "model/shards.h"

namespace fleet {
namespace {

// Hands each message to the loop that holds its pad; a stray one to the first loop's ledger.
class AuditRoutes final : public DeliverySink {
public:
    // The binary search in deliver needs these in ascending order, so the fleet's loops must be
    // ordered by first pad.
    explicit AuditRoutes(Fleet& fleet) : fleet_(fleet) {
        for (const auto& loop : fleet.loops) firstPads_.push_back(loop->firstPad());
    }

    // With first pads 0, 100 and 200, pad 150 finds the entry 200 at index 2 and goes to loop 1;
    // pad 100 goes there too, since upper_bound passes over equal values.
    void deliver(AuditDelivery delivery) override {
        // The last loop whose first pad is at most this one.
        const auto after = std::upper_bound(firstPads_.begin(), firstPads_.end(), delivery.pad);
        // A pad below the first loop's range has no loop here, and its delivery is dropped.
        if (after == firstPads_.begin()) return;
        fleet_.loops[static_cast<std::size_t>(after - firstPads_.begin() - 1)]->deliver(
            std::move(delivery));
    }

    void stray(std::string_view topic, std::string_view bytes, mqtt::Time at) override {
        Loop& first = *fleet_.loops.front();
        // The views are copied into strings because the handler runs later, when the caller's
        // buffer may be gone.
        asio::post(first.context(), [&first, topic = std::string(topic), bytes = std::string(bytes),
                                     at] { first.strayDelivery(topic, bytes, at); });
    }

private:
    Fleet& fleet_;
    std::vector<std::uint32_t> firstPads_;
};

// The client id of the shard's `connection`-th subscriber: the first is named after the shard
// alone.
std::string auditClientId(const FleetOptions& options, std::uint32_t connection) {
    // Shard 2 gives "excute-fleet-audit-2", then "excute-fleet-audit-2-1" and so on. The ids must
    // differ, as an MQTT broker drops a client when another connects under its id.
    std::string id = "excute-fleet-audit-" + std::to_string(options.shardIndex);
    // Appended in two steps: "-" + to_string() has g++ 12 at -O3 warn of a copy that overlaps.
    if (connection != 0) id.append(1, '-').append(std::to_string(connection));
    return id;
}

mqtt::SessionConfig auditSession(const FleetOptions& options, std::uint32_t connection) {
    mqtt::SessionConfig config;
    config.clientId = auditClientId(options, connection);
    config.keepAlive = options.keepAlive;
    config.checkInterval = mqtt::checkIntervalFor(options.keepAlive, config.checkInterval);
    std::tie(config.userName, config.password) = auditCredentialsOf(options);
    return config;
}

// Calls `then` once it has been called `count` times.
std::function<void()> afterAll(std::size_t count, std::function<void()> then) {
    // Shared, so that all copies of the returned function count down together, and atomic, as they
    // are called from different threads. A count of zero would never reach `then`.
    auto remaining = std::make_shared<std::atomic<std::size_t>>(count);
    return [remaining, then = std::move(then)] {
        // fetch_sub returns the value before the subtraction, so 1 marks the last call.
        if (remaining->fetch_sub(1) == 1) then();
    };
}

}  // namespace

std::uint32_t auditConnectionsFor(const FleetOptions& options, PadBlock block) {
    if (options.auditConnections) return std::min(*options.auditConnections, block.count);
    // Rounds up: 2000 pads need one connection, 2001 need two. An empty block still gets one.
    return std::max<std::uint32_t>(
        1, (block.count + kPadsPerAuditConnection - 1) / kPadsPerAuditConnection);
}

void makeAuditors(Fleet& fleet, const Route& route, const TransportChoice& transports) {
    fleet.auditRoutes = std::make_unique<AuditRoutes>(fleet);
    const std::uint32_t count = auditConnectionsFor(fleet.options, fleet.block);
    for (std::uint32_t k = 0; k < count; ++k) {
        // The share is counted from zero within this process's block; the block's own first pad is
        // added below. A share starting at 2000 in a block starting at 5000 begins at pad 7000.
        const PadBlock share = shardBlock(fleet.block.count, k, count);
        AuditSettings settings;
        settings.session = auditSession(fleet.options, k);
        settings.block = {fleet.block.first + share.first, share.count};
        settings.filters = auditFilters(fleet.options.firstId, settings.block);
        settings.firstDeviceId = fleet.options.firstId;
        // Holds its own copy of the id, since the settings are moved into the auditor.
        settings.notice = [id = settings.session.clientId](const std::string& text) {
            std::fprintf(stderr, "excute-fleet: %s: %s\n", id.c_str(), text.c_str());
        };
        // Stored before the auditor that refers to it is made; the pointer keeps its address
        // steady while the vector grows.
        fleet.auditTransports.push_back(transports.forAudit());
        fleet.auditors.push_back(std::make_unique<Auditor>(
            std::move(settings), route, *fleet.auditTransports.back(), *fleet.auditRoutes));
        // Keeps the context's run() from returning while no work is queued, until the guard is
        // released.
        fleet.auditRunning.push_back(asio::make_work_guard(fleet.auditors.back()->context()));
    }
}

void startAudit(Fleet& fleet, std::function<void()> subscribed) {
    // Needs at least one auditor: the subtraction is unsigned and would wrap.
    const std::size_t others = fleet.auditors.size() - 1;
    std::fprintf(stderr,
                 "excute-fleet: audit: subscribing to the reports of %u pads as %s and %zu more; "
                 "the pads connect once the broker has answered\n",
                 fleet.block.count, auditClientId(fleet.options, 0).c_str(), others);
    auto allSubscribed = afterAll(fleet.auditors.size(), std::move(subscribed));
    for (auto& auditor : fleet.auditors) {
        // The handler refers to the vector's element, so the vector must not change before it has
        // run.
        asio::post(auditor->context(),
                   [&auditor, allSubscribed] { auditor->start(allSubscribed); });
    }
}

void endAudit(Fleet& fleet, std::function<void()> then) {
    // Runs once every auditor has finished, so that a loop does not record a report as missing
    // while a subscriber is still waiting for it.
    auto recordTheRest = [&fleet, then = std::move(then)] {
        auto allRecorded = afterAll(fleet.loops.size(), then);
        for (auto& loop : fleet.loops) {
            asio::post(loop->context(), [&loop, allRecorded] {
                loop->endAudit();
                allRecorded();
            });
        }
    };
    auto allEnded = afterAll(fleet.auditors.size(), std::move(recordTheRest));
    // Asks about the whole fleet, not the auditor's own share, and is handed to each auditor to
    // call during its grace.
    auto nothingAwaited = [&fleet] {
        return fleet.sum([](PadStats& s) { return s.awaitingDelivery.load(); }) == 0;
    };
    for (auto& auditor : fleet.auditors) {
        asio::post(auditor->context(), [&fleet, &auditor, nothingAwaited, allEnded] {
            auditor->finish(fleet.options.auditGrace, nothingAwaited, allEnded);
        });
    }
}

}  // namespace fleet
