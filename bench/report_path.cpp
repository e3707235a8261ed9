// The cost of one report on a fleet pad in the steady state, counted by driving one pad as a
// loop would: every allocation from the reporter's tick to the report's PUBACK (with and without
// the ledger), and the heap a stored report holds while the pad is reconnecting. Counts every
// allocation of the process.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "counting_allocator.h"
#include "model/pad.h"
#include "model/stats.h"
#include "record/ledger.h"

using benchsupport::allocations;
using benchsupport::liveBytes;

namespace {

using mqtt::Time;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "report_path: %s\n", what);
    std::exit(1);
}

// What the pads of one loop share: the pads' room and the loop's list of actions taken.
struct LoopShare {
    fleet::PadSettings settings;
    fleet::PadRoom room{settings};
    std::vector<mqtt::Action> actions;
};

// One pad and what a loop would do for it, the broker's answers scripted.
class DrivenPad {
public:
    DrivenPad(bool withLedger, LoopShare& share)
        : pad_(0, 0x02B7E4610000, share.room), actions_(share.actions) {
        if (withLedger) stats_.ledger = &ledger_.emplace(std::chrono::microseconds{0});
    }

    // Connects and lets the online report through: the reporters then run.
    void connect() {
        pad_.start(now_, stats_);
        carryOut();
        const std::uint8_t connack[] = {0x20, 0x02, 0x00, 0x00};
        pad_.received(now_, connack, stats_);
        carryOut();
        acknowledgeWritten();
        if (pad_.state() != mqtt::State::Connected || pad_.unacknowledged() != 0) {
            fail("the pad did not come online");
        }
    }

    // Up to the next reporter's tick; the report it publishes is written.
    void nextReport() {
        const auto due = pad_.nextTimer();
        if (!due) fail("no timer");
        now_ = *due;
        pad_.timer(now_, stats_);
        carryOut();
    }

    // The operator switches the pad's mode.
    void switchMode(std::int64_t mode) {
        pad_.switchMode(now_, mode, stats_);
        carryOut();
    }

    // The broker acknowledges every report written so far and answers every ping.
    void acknowledgeWritten() {
        for (; pings_ > 0; --pings_) {
            const std::uint8_t pingresp[] = {0xD0, 0x00};
            pad_.received(now_, pingresp, stats_);
            carryOut();
        }
        // A PUBACK may let the pad publish again (the online report after the ten-minute one),
        // whose identifier joins the list and is acknowledged in turn. The list keeps its
        // memory: nothing of the harness is to count as the pad's.
        for (std::size_t i = 0; i < written_.size(); ++i) {
            const std::uint16_t id = written_[i];
            const std::uint8_t puback[] = {0x40, 0x02, static_cast<std::uint8_t>(id >> 8),
                                           static_cast<std::uint8_t>(id & 0xFF)};
            pad_.received(now_, puback, stats_);
            carryOut();
        }
        written_.clear();
    }

    // The connection breaks: the pad reconnects, and its tries fail until restore().
    void loseConnection() {
        online_ = false;
        pad_.readFailed(now_, {mqtt::ErrorKind::ConnectionReset, "connection reset"}, stats_);
        carryOut();
    }

    // What the loop does once a second: the lines gathered go to the ledger's file.
    void takeLedger() {
        if (ledger_) ledger_->take();
    }
    const fleet::Pad& pad() const { return pad_; }
    // The reports written so far, each counted once.
    std::size_t written() const { return publishesWritten_; }

private:
    // Opens and writes succeed at once while online; while offline every open fails.
    void carryOut() {
        for (int round = 0; round < 100; ++round) {
            pad_.takeConnectionActions(actions_);
            if (actions_.empty()) return;
            for (auto& action : actions_) {
                if (std::holds_alternative<mqtt::action::Open>(action)) {
                    if (online_) {
                        pad_.opened(now_, {"127.0.0.1:40000", "127.0.0.1:1883"}, stats_);
                    } else {
                        pad_.openFailed(now_, {mqtt::ErrorKind::ConnectionRefused, "refused"},
                                        stats_);
                    }
                } else if (auto* write = std::get_if<mqtt::action::Write>(&action)) {
                    notePublishes(write->bytes);
                    pad_.writeDone(now_, std::nullopt, write->bytes.size(), stats_);
                }
            }
        }
        fail("the pad's actions did not settle");
    }

    // The packet identifiers of the PUBLISH packets in a write.
    void notePublishes(std::span<const std::uint8_t> bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const std::uint8_t first = bytes[at++];
            std::size_t length = 0;
            for (int shift = 0;; shift += 7) {
                length |= static_cast<std::size_t>(bytes[at] & 0x7F) << shift;
                if ((bytes[at++] & 0x80) == 0) break;
            }
            if ((first >> 4) == 12) ++pings_;
            if ((first >> 4) == 3) {
                const std::size_t topicLength = (bytes[at] << 8) | bytes[at + 1];
                const std::size_t id = at + 2 + topicLength;
                written_.push_back(static_cast<std::uint16_t>((bytes[id] << 8) | bytes[id + 1]));
                ++publishesWritten_;
            }
            at += length;
        }
    }

    fleet::PadStats stats_;
    std::optional<fleet::Ledger> ledger_;
    fleet::Pad pad_;
    std::vector<mqtt::Action>& actions_;
    Time now_{std::chrono::seconds(1)};
    bool online_ = true;
    std::vector<std::uint16_t> written_;
    std::size_t publishesWritten_ = 0;
    int pings_ = 0;
};

// Allocations a report, tick to PUBACK, over `reports` steady reports after a warm-up.
double allocationsPerReport(bool withLedger, int reports) {
    LoopShare share;
    DrivenPad pad(withLedger, share);
    pad.connect();
    for (int i = 0; i < 50; ++i) {
        pad.nextReport();
        pad.acknowledgeWritten();
    }
    const std::size_t firstWritten = pad.written();
    const std::size_t before = allocations();
    // A loop at 10,000 reports a second takes its ledger's lines every 10,000 reports.
    constexpr std::size_t kReportsBetweenTakes = 10'000;
    std::size_t nextTake = firstWritten + kReportsBetweenTakes;
    while (pad.written() - firstWritten < static_cast<std::size_t>(reports)) {
        pad.nextReport();
        pad.acknowledgeWritten();
        if (pad.written() >= nextTake) {
            pad.takeLedger();
            nextTake += kReportsBetweenTakes;
        }
    }
    const auto published = static_cast<double>(pad.written() - firstWritten);
    return static_cast<double>(allocations() - before) / published;
}

// Heap bytes a report stored while the pad is reconnecting holds, over `reports` reports. The
// reporters wait for their last report meanwhile; the operator's mode switches are stored one each.
double bytesPerStoredReport(int reports) {
    LoopShare share;
    DrivenPad pad(false, share);
    pad.connect();
    pad.loseConnection();
    const std::size_t before = liveBytes();
    for (int i = 0; i < reports; ++i) pad.switchMode(i % 5);
    if (pad.pad().unacknowledged() != static_cast<std::size_t>(reports)) fail("reports not stored");
    return static_cast<double>(liveBytes() - before) / reports;
}

// The heap one connected pad holds once its reports are acknowledged, besides its own object,
// among `pads` of one loop.
double heapPerIdlePad(int pads) {
    LoopShare share;
    std::vector<std::unique_ptr<DrivenPad>> driven;
    driven.reserve(static_cast<std::size_t>(pads));
    std::size_t objects = 0;
    const std::size_t before = liveBytes();
    for (int i = 0; i < pads; ++i) {
        auto& pad = *driven.emplace_back(std::make_unique<DrivenPad>(false, share));
        objects += sizeof(DrivenPad);
        pad.connect();
        for (int report = 0; report < 12; ++report) {
            pad.nextReport();
            pad.acknowledgeWritten();
        }
    }
    return static_cast<double>(liveBytes() - before - objects) / pads;
}

}  // namespace

int main(int argc, char** argv) {
    const int reports = argc > 1 ? std::atoi(argv[1]) : 10'000;
    std::printf("allocations_per_report %.2f\n", allocationsPerReport(false, reports));
    std::printf("allocations_per_report_with_ledger %.2f\n", allocationsPerReport(true, reports));
    std::printf("bytes_per_stored_report %.1f\n", bytesPerStoredReport(std::min(reports, 1000)));
    std::printf("sizeof_pad %zu\n", sizeof(fleet::Pad));
    std::printf("heap_per_idle_pad %.1f\n", heapPerIdlePad(1000));
    return 0;
}
