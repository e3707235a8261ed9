// The dashboard in a real browser: headless Chromium, driven by tests/browser/dashboard.mjs,
// opens the page of an audited fleet of 1,000 pads against a real mosquitto, gives the access
// token the page asks for, chooses pads from the keyboard and on the grid, switches one to
// mode 41, cuts the network of a hundred, sees the cut on the live charts and opens the run
// report so far; the broker's subscriber then shows what the switch sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "model/device_ids.h"
#include "pad/reports.h"
#include "support/fleet_process.h"
#include "support/mosquitto.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::MosquittoBroker;
using testsupport::Subscriber;

constexpr auto kBound = testsupport::kFleetBound;
constexpr std::uint64_t kFirstId = 0x02B7E4610000;
constexpr std::uint32_t kPads = 1000;
constexpr std::uint32_t kPad = 12;
constexpr int kMode = 41;  // the mode the browser script sets
const std::string kToken = "dashboard-test-token";

std::string sensorLine(int dataType, int mode) {
    return pad::sensorTopic(fleet::deviceIdText(kFirstId + kPad)) + " " +
           pad::bedReportJson(dataType, mode);
}

// The index of the subscriber's first line that is none of `usual`, waiting for more lines
// as they come; none when no such line comes within the bound.
std::optional<std::size_t> firstLineBut(Subscriber& subscriber,
                                        const std::set<std::string>& usual) {
    for (std::size_t index = 0;; ++index) {
        if (!subscriber.waitForLines(index + 1, kBound)) return std::nullopt;
        if (!usual.contains(subscriber.lines()[index])) return index;
    }
}

bool isPng(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::string signature(8, '\0');
    file.read(signature.data(), static_cast<std::streamsize>(signature.size()));
    return file && signature == "\x89PNG\r\n\x1a\n";
}

TEST(FleetDashboard, APadChosenOnTheGridIsSwitchedAndCutFromThePage) {
    MosquittoBroker broker;
    Subscriber sensor(broker.address(), pad::sensorTopic(fleet::deviceIdText(kFirstId + kPad)));
    // A minute of one second and a short keep-alive: the pads report while the page watches,
    // and the audit's subscriber receives what they report.
    auto fleet = testsupport::startFleet(broker.address(),
                                         {"--pads", std::to_string(kPads), "--time-scale", "60",
                                          "--keep-alive", "10", "--http", "127.0.0.1:0", "--audit"},
                                         {"EXCUTE_FLEET_TOKEN=" + kToken});
    const std::uint16_t port = testsupport::waitForHttpPort(*fleet);
    ASSERT_NE(port, 0) << fleet->stderrText();

    const std::filesystem::path screenshots = std::filesystem::path(SCREENSHOTS_DIR) / "dashboard";
    std::filesystem::remove_all(screenshots);
    testsupport::ProcessOptions browserOptions;
    browserOptions.environment = {"EXCUTE_FLEET_TOKEN=" + kToken};
    const auto browser = testsupport::runProcess(
        {"node", BROWSER_TEST_SCRIPT, "--url", "http://127.0.0.1:" + std::to_string(port) + "/",
         "--screenshots", screenshots.string(), "--pad", std::to_string(kPad), "--pads",
         std::to_string(kPads), "--audit"},
        browserOptions, 10min);
    ASSERT_EQ(browser.exit.code, 0) << testsupport::describe(browser.exit) << "\n"
                                    << browser.out << browser.err << fleet->stderrText();

    // Before the switch the pad sent only its periodic reports in mode 0; the switch's own
    // report comes next, and every report after it, across the cut, is in mode 41.
    const std::set<std::string> modeZero{sensorLine(1, 0), sensorLine(2, 0)};
    const auto switched = firstLineBut(sensor, modeZero);
    ASSERT_TRUE(switched.has_value()) << sensor.output();
    EXPECT_EQ(sensor.lines()[*switched], sensorLine(0, kMode));
    const std::set<std::string> modeSwitched{sensorLine(0, kMode), sensorLine(1, kMode),
                                             sensorLine(2, kMode)};
    const std::size_t seen = sensor.lines().size();
    for (std::size_t i = *switched; i < seen; ++i) {
        EXPECT_TRUE(modeSwitched.contains(sensor.lines()[i])) << sensor.lines()[i];
    }

    for (const char* name :
         {"1-fleet-online.png", "2-pad-chosen.png", "3-mode-switched.png", "4-pad-cut.png",
          "5-pad-online-again.png", "6-charts.png", "7-report-so-far.png"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(isPng(screenshots / name));
        EXPECT_GT(std::filesystem::file_size(screenshots / name), 10'000u);
    }
    testsupport::stopAndSummarize(*fleet);
}

}  // namespace
