#include "app/audit.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "app/secrets.h"
#include "model/audit_topics.h"

namespace fleet {
namespace {

// Hands each message to the loop that holds its pad; a stray one to the first loop's ledger.
class AuditRoutes final : public DeliverySink {
public:
    explicit AuditRoutes(Fleet& fleet) : fleet_(fleet) {
        for (const auto& loop : fleet.loops) firstPads_.push_back(loop->firstPad());
    }

    void deliver(AuditDelivery delivery) override {
        // The last loop whose first pad is at most this one.
        const auto after = std::upper_bound(firstPads_.begin(), firstPads_.end(), delivery.pad);
        if (after == firstPads_.begin()) return;
        fleet_.loops[static_cast<std::size_t>(after - firstPads_.begin() - 1)]->deliver(
            std::move(delivery));
    }

    void stray(std::string_view topic, std::string_view bytes, mqtt::Time at) override {
        Loop& first = *fleet_.loops.front();
        asio::post(first.context(), [&first, topic = std::string(topic), bytes = std::string(bytes),
                                     at] { first.strayDelivery(topic, bytes, at); });
    }

private:
    Fleet& fleet_;
    std::vector<std::uint32_t> firstPads_;
};

mqtt::SessionConfig auditSession(const FleetOptions& options) {
    mqtt::SessionConfig config;
    config.clientId = "excute-fleet-audit-" + std::to_string(options.shardIndex);
    config.keepAlive = options.keepAlive;
    config.checkInterval = mqtt::checkIntervalFor(options.keepAlive, config.checkInterval);
    std::tie(config.userName, config.password) = auditCredentialsOf(options);
    return config;
}

}  // namespace

void makeAuditor(Fleet& fleet, const Route& route, const TransportChoice& transports) {
    fleet.auditTransports = transports.forAudit();
    fleet.auditRoutes = std::make_unique<AuditRoutes>(fleet);
    AuditSettings settings;
    settings.session = auditSession(fleet.options);
    settings.filters = auditFilters(fleet.options.firstId, fleet.block);
    settings.firstDeviceId = fleet.options.firstId;
    settings.block = fleet.block;
    settings.notice = [](const std::string& text) {
        std::fprintf(stderr, "excute-fleet: %s\n", text.c_str());
    };
    fleet.auditor = std::make_unique<Auditor>(std::move(settings), route, *fleet.auditTransports,
                                              *fleet.auditRoutes);
    fleet.auditRunning.emplace(asio::make_work_guard(fleet.auditor->context()));
}

void startAudit(Fleet& fleet, std::function<void()> subscribed) {
    std::fprintf(stderr,
                 "excute-fleet: audit: subscribing to the reports of %u pads as %s; the pads "
                 "connect once the broker has answered\n",
                 fleet.block.count, auditSession(fleet.options).clientId.c_str());
    asio::post(fleet.auditor->context(), [&fleet, subscribed = std::move(subscribed)]() mutable {
        fleet.auditor->start(std::move(subscribed));
    });
}

void endAudit(Fleet& fleet, std::function<void()> then) {
    asio::post(fleet.auditor->context(), [&fleet, then = std::move(then)]() mutable {
        auto nothingAwaited = [&fleet] {
            return fleet.sum([](PadStats& s) { return s.awaitingDelivery.load(); }) == 0;
        };
        fleet.auditor->finish(fleet.options.auditGrace, nothingAwaited, [&fleet, then] {
            auto remaining = std::make_shared<std::atomic<std::size_t>>(fleet.loops.size());
            for (auto& loop : fleet.loops) {
                asio::post(loop->context(), [&loop, remaining, then] {
                    loop->endAudit();
                    if (remaining->fetch_sub(1) == 1) then();
                });
            }
        });
    });
}

}  // namespace fleet
