#include "app/report_file.h"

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

bool writeReport(const Fleet& fleet, const std::string& startedAt, const SummaryLines& summary) {
    RunReportData data;
    data.title = "excute-fleet: " + std::to_string(fleet.block.count) + " pads against " +
                 mqtt::joinHostPort(fleet.options.host, std::to_string(fleet.options.port));
    data.startedAt = startedAt;
    data.endedAt = wallClockNow();
    data.pads = fleet.block.count;
    data.audited = !fleet.auditors.empty();
    data.summary = summary;
    data.seconds = fleet.recorder->seconds();
    data.marks = fleet.recorder->marks();
    std::ofstream file(*fleet.options.report, std::ios::binary | std::ios::trunc);
    file << renderRunReport(data);
    file.close();
    if (file) return true;
    std::fprintf(stderr, "excute-fleet: cannot write the report %s\n",
                 fleet.options.report->c_str());
    return false;
}

}  // namespace fleet
