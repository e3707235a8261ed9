/*
 * Turns one set of figures into a Prometheus text page. prometheusText() walks the families in a
 * fixed order and has an Exposition append each to a single string: first the HELP and TYPE lines,
 * then the samples. Arrays of figures are paired with label texts by index, so the label arrays
 * must keep the order of the enums that index the figures. The number() overloads turn values into
 * text, and the finished string is moved out at the end.
 */
#include "record/metrics.h"

#include <charconv>
#include <initializer_list>
#include <span>
#include <string_view>

namespace fleet {

namespace {

// The label values of the report kinds, in ReportKind's order: data types 0 to 2, then online.
constexpr std::array<std::string_view, kReportKinds> kReportKindLabels{"0", "1", "2", "online"};
// In TryResult's order.
constexpr std::array<std::string_view, 3> kTryResultLabels{"connected", "refused", "failed"};

// The shortest text that reads back as the same double, as Prometheus' own clients write them:
// "0.0025", "1", "10"; histogram bounds written alike by every shard match in sums.
std::string number(double value) {
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308,
    // so the conversion cannot run out of room.
    std::array<char, 32> buffer{};
    const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), written.ptr);
}

// Counts have an overload of their own so that they stay exact; as doubles they would lose units
// above 2^53.
std::string number(std::uint64_t value) { return std::to_string(value); }

// Gathers the page in one string. Calls must come in page order: family() first, then all samples
// of that family, since the format wants a family's lines together.
class Exposition {
public:
    void family(std::string_view name, std::string_view type, std::string_view help) {
        text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
        text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    }

    struct Label {
        std::string_view name;
        std::string_view value;
    };

    // Label values here are the fleet's own words and numbers, none of which needs escaping.
    void sample(std::string_view name, std::initializer_list<Label> labels,
                const std::string& value) {
        text_.append(name);
        // The opening brace doubles as the first separator, and later labels get a comma: two
        // labels give name{a="x",b="y"} 5. At least one label is needed, for the closing brace is
        // written regardless; a sample without labels goes through the other overload.
        char separator = '{';
        for (const Label& label : labels) {
            text_.append(1, separator).append(label.name).append("=\"").append(label.value);
            text_.append("\"");
            separator = ',';
        }
        text_.append("} ").append(value).append("\n");
    }

    void sample(std::string_view name, const std::string& value) {
        text_.append(name).append(" ").append(value).append("\n");
    }

    // A family with one sample a label value, values in the labels' order.
    void labelled(std::string_view name, std::string_view type, std::string_view help,
                  std::string_view labelName, std::span<const std::string_view> labelValues,
                  std::span<const std::uint64_t> values) {
        family(name, type, help);
        // The values set the count, so `labelValues` must be at least as long.
        for (std::size_t i = 0; i < values.size(); ++i) {
            sample(name, {{labelName, labelValues[i]}}, number(values[i]));
        }
    }

    template <typename Value>
    void single(std::string_view name, std::string_view type, std::string_view help, Value value) {
        family(name, type, help);
        // The type of `value` picks the number() overload, so callers pass a 64-bit unsigned count
        // or a double. A plain int would fit both equally well and not compile.
        sample(name, number(value));
    }

    void histogram(std::string_view name, std::string_view help, const LatencyBuckets& latency) {
        family(name, "histogram", help);
        const std::string bucket = std::string(name).append("_bucket");
        // Buckets are cumulative, each counting what lies at or below its bound. With bounds
        // 0.0025 and 0.01, for instance, latencies of 1, 3 and 20 ms give 1, 2 and, under +Inf, 3.
        for (std::size_t i = 0; i < LatencyBuckets::kBounds.size(); ++i) {
            sample(bucket, {{"le", number(LatencyBuckets::kBounds[i])}},
                   number(latency.atOrBelow(i)));
        }
        // The last bucket has no bound and must equal _count, so both are written from count().
        sample(bucket, {{"le", "+Inf"}}, number(latency.count()));
        sample(std::string(name).append("_sum"), number(latency.sumSeconds()));
        sample(std::string(name).append("_count"), number(latency.count()));
    }

    // Moves the text out, so this is the last call on an Exposition.
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

}  // namespace

std::string prometheusText(const FleetFigures& figures) {
    // The labels are asked of padStateName() by index, so they line up with `padsByState`, which
    // is counted by the same enum.
    std::array<std::string_view, kPadStates> stateLabels{};
    for (std::size_t i = 0; i < stateLabels.size(); ++i) {
        stateLabels[i] = padStateName(static_cast<PadState>(i));
    }
    Exposition out;
    out.labelled("excute_fleet_pads", "gauge",
                 "Pads of this process by state: online, trying (a connection try), waiting (for "
                 "the next try), cut or stalled (by a drill), off (switched off).",
                 "state", stateLabels, figures.padsByState);
    // The count is widened by name to select the integer overload of number().
    out.single("excute_fleet_pads_configured", "gauge", "Pads this process runs.",
               std::uint64_t{figures.pads});
    out.labelled("excute_fleet_reports_published_total", "counter",
                 "Reports published, by data type (0, 1, 2) or online.", "data_type",
                 kReportKindLabels, figures.published);
    out.labelled("excute_fleet_reports_acknowledged_total", "counter",
                 "Reports the broker acknowledged with a PUBACK, by data type (0, 1, 2) or online.",
                 "data_type", kReportKindLabels, figures.acknowledged);
    out.labelled("excute_fleet_reports_failed_total", "counter",
                 "Reports given up without an acknowledgement, by data type (0, 1, 2) or online.",
                 "data_type", kReportKindLabels, figures.failed);
    out.single("excute_fleet_report_resends_total", "counter",
               "Reports written again after a reconnection.", figures.resends);
    out.single("excute_fleet_reconnections_total", "counter",
               "Connections made again after a connection was lost.", figures.reconnections);
    // This family has two labels, which labelled() cannot write, so its samples are written one by
    // one.
    constexpr std::string_view kTries = "excute_fleet_connection_tries_total";
    out.family(kTries, "counter",
               "Connection tries by how they ended (connected, refused by the broker's CONNACK, or "
               "failed on the way) and by cause.");
    for (int i = 0; i < kTryCauses; ++i) {
        const auto cause = static_cast<TryCause>(i);
        // The result is derived from the cause, so a cause shows up under one result only, and
        // summing over causes gives the tries by result. Causes that have not occurred are written
        // as zero.
        out.sample(kTries,
                   {{"result", kTryResultLabels[static_cast<std::size_t>(tryResultOf(cause))]},
                    {"cause", tryCauseLabel(cause)}},
                   number(figures.tries[static_cast<std::size_t>(i)]));
    }
    // Runs from the last writing, so the wait for a reconnection is left out; the end-to-end
    // histogram below starts at the first writing and includes it.
    out.histogram("excute_fleet_puback_latency_seconds",
                  "Time from the last writing of a report to its PUBACK.", figures.latency);
    // Without an audit these families are left out altogether: zeros would read as an audit that
    // had received nothing.
    if (const auto& audit = figures.audit) {
        out.single("excute_fleet_reports_delivered_total", "counter",
                   "Reports the audit's subscriber received, each counted once.", audit->delivered);
        out.single("excute_fleet_report_duplicates_total", "counter",
                   "Copies of a report the audit's subscriber received after the first.",
                   audit->duplicates);
        out.single("excute_fleet_reports_never_delivered_total", "counter",
                   "Reports the broker acknowledged that had not reached the audit's subscriber "
                   "by the end of the audit.",
                   audit->neverDelivered);
        out.single("excute_fleet_audit_unmatched_total", "counter",
                   "Messages the audit's subscriber received that match no report of a pad.",
                   audit->unmatched);
        out.histogram("excute_fleet_end_to_end_latency_seconds",
                      "Time from the first writing of a report to its delivery to the audit's "
                      "subscriber.",
                      audit->endToEnd);
    }
    // The process metrics under the names and meanings every Prometheus client library gives
    // them.
    out.single("process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.", figures.cpuSeconds);
    // Memory and open descriptors can fall again, so they are gauges, while CPU time above only
    // grows and is a counter.
    out.single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
               figures.residentBytes);
    out.single("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
               figures.virtualBytes);
    out.single("process_open_fds", "gauge", "Number of open file descriptors.",
               figures.openDescriptors);
    out.single("process_max_fds", "gauge", "Maximum number of open file descriptors.",
               figures.maxDescriptors);
    out.single("process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.", figures.startTimeSeconds);
    return out.take();
}

}  // namespace fleet
