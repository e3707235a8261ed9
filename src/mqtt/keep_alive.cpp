#include "mqtt/keep_alive.h"

#include <algorithm>

namespace mqtt {

KeepAliveVerdict keepAliveVerdict(const KeepAliveInstants& instants, Time now,
                                  const KeepAliveRule& rule) {
    KeepAliveVerdict verdict;
    if (rule.interval == Duration{0}) return verdict;
    const bool quiet =
        now - instants.lastWritten >= rule.interval || now - instants.lastRead >= rule.interval;
    verdict.sendPing = quiet && !instants.pingOutstanding;
    const Time pingWritten = verdict.sendPing ? now : instants.pingWritten;
    verdict.lost =
        (verdict.sendPing || instants.pingOutstanding) && now - pingWritten >= rule.pingTimeout;
    return verdict;
}

std::optional<Time> firstActingCheck(const KeepAliveInstants& instants, Time nextCheck,
                                     const KeepAliveRule& rule) {
    if (rule.interval == Duration{0}) return std::nullopt;
    const Time actsAt = instants.pingOutstanding
                            ? instants.pingWritten + rule.pingTimeout
                            : std::min(instants.lastWritten, instants.lastRead) + rule.interval;
    if (actsAt <= nextCheck) return nextCheck;
    const auto checks =
        (actsAt - nextCheck + rule.checkInterval - Duration{1}) / rule.checkInterval;
    return nextCheck + checks * rule.checkInterval;
}

KeepAliveVerdict KeepAlive::check(Time now, const KeepAliveRule& rule) {
    const auto verdict = keepAliveVerdict(instants_, now, rule);
    if (verdict.sendPing) {
        instants_.pingOutstanding = true;
        instants_.pingWritten = now;
        instants_.lastWritten = now;
    }
    // The grid stays anchored at the moment the connection came up.
    const auto passed = (now - nextCheck_) / rule.checkInterval;
    nextCheck_ += (std::max<Duration::rep>(passed, 0) + 1) * rule.checkInterval;
    return verdict;
}

}  // namespace mqtt
