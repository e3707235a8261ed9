/*
 * Builds the status line purely from the figures passed in, keeping no state between calls. The
 * list of failing causes is a function of its own because it takes any set of counts: here the
 * difference between two lines, elsewhere the totals of a run.
 */
#include "app/status_text.h"

namespace fleet {

std::string failedTriesText(const TriesByCause& tries, std::string_view separator) {
    std::string text;
    for (std::size_t cause = 0; cause < tries.size(); ++cause) {
        // The array index is the TryCause value, so the counts must be stored in the order of that
        // enumeration.
        if (tries[cause] == 0 || static_cast<TryCause>(cause) == TryCause::Connected) continue;
        if (!text.empty()) text += ", ";
        text.append(tryCauseText(static_cast<TryCause>(cause)));
        text.append(separator).append(std::to_string(tries[cause]));
    }
    return text;
}

std::string statusLineOf(const StatusFigures& figures, const TriesByCause& triesBefore) {
    std::string line =
        "online " + std::to_string(figures.online) + "/" + std::to_string(figures.pads) +
        ", reconnecting " + std::to_string(figures.reconnecting) + ", acknowledged " +
        std::to_string(figures.acknowledged) + ", in flight " + std::to_string(figures.inFlight) +
        ", switched off " + std::to_string(figures.switchedOff);
    if (const auto& audit = figures.audit) {
        line += ", delivered " + std::to_string(audit->delivered) + ", awaited " +
                std::to_string(audit->awaited);
        if (!audit->subscriber.empty()) line += " (audit " + audit->subscriber + ")";
    }
    TriesByCause latest{};
    for (std::size_t cause = 0; cause < latest.size(); ++cause) {
        // Both arrays are running totals, so 15 timeouts now and 12 at the line before show as 3.
        // With no new failures the text is empty and the whole part is dropped.
        latest[cause] = figures.tries[cause] - triesBefore[cause];
    }
    const std::string failing = failedTriesText(latest, " ");
    if (!failing.empty()) line += ", tries failing: " + failing;
    return line;
}

}  // namespace fleet
