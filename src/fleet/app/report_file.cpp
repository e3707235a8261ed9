/*
 * Copies what the fleet's recorder holds into a RunReportData and hands it to a renderer: the
 * whole run with its summary for the report, or only what came after a cut-off for the recent
 * charts. Both start from the same title, pad count and audit flag. writeReport dereferences the
 * report option, so it may be called only when that option is set.
 */
#include "app/report_file.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "record/run_report.h"
#include "transport.h"

namespace fleet {

std::string wallClockNow() {
    return rfc3339(std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch()));
}

namespace {

RunReportData reportDataOf(const Fleet& fleet) {
    RunReportData data;
    data.title = "excute-fleet: " + std::to_string(fleet.block.count) + " pads against " +
                 mqtt::joinHostPort(fleet.options.host, std::to_string(fleet.options.port));
    data.pads = fleet.block.count;
    data.audited = !fleet.auditors.empty();
    return data;
}

}  // namespace

std::string runReportOf(const Fleet& fleet, const SummaryLines& summary) {
    RunReportData data = reportDataOf(fleet);
    data.startedAt = fleet.startedAt;
    data.endedAt = wallClockNow();
    data.summary = summary;
    data.seconds = fleet.recorder->seconds();
    data.marks = fleet.recorder->marks();
    return renderRunReport(data);
}

std::string recentChartsOf(const Fleet& fleet, std::uint32_t seconds) {
    RunReportData data = reportDataOf(fleet);
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - fleet.start);
    // With 100 seconds elapsed and 30 asked for, this gives 70. With 10 elapsed, 10 - 30 is raised
    // to 0; cast unclamped, -20 would wrap to a huge unsigned second.
    const auto after = static_cast<std::uint32_t>(
        std::max<std::int64_t>(0, elapsed.count() - std::int64_t{seconds}));
    data.seconds = fleet.recorder->seconds(after);
    data.marks = fleet.recorder->marks(after);
    data.axisStart = after;
    return renderRunCharts(data);
}

bool writeReport(const Fleet& fleet, const SummaryLines& summary) {
    std::ofstream file(*fleet.options.report, std::ios::binary | std::ios::trunc);
    file << runReportOf(fleet, summary);
    // Closing flushes what is still buffered, so a late write error, such as a full disk, shows in
    // the stream before it is tested. A failed open ends in the same test.
    file.close();
    if (file) return true;
    std::fprintf(stderr, "excute-fleet: cannot write the report %s\n",
                 fleet.options.report->c_str());
    return false;
}

}  // namespace fleet
