// excute.exe, the Windows build, run under Wine against real peers on loopback: what reaches
// the broker and the console must be what the Linux build gives.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pad/reports.h"
#include "waker.h"
#include "support/excute_output.h"
#include "support/fake_broker.h"
#include "support/microsocks.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/recording_broker.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeBroker;
using testsupport::FakeConnection;
using testsupport::kBanner;
using testsupport::kOnlineReport;
using testsupport::Microsocks;
using testsupport::MosquittoBroker;
using testsupport::Process;
using testsupport::ProcessOptions;
using testsupport::RecordingBroker;
using testsupport::Subscriber;

const std::string kWineRun = WINE_RUN;
const std::string kExcuteExe = EXCUTE_EXE;
const std::string kConsoleProbeExe = CONSOLE_PROBE_EXE;
// Wine starts slower than a native program.
constexpr auto kBound = 60s;

std::string sensorTopic(const std::string& device) {
    return "Pelmar/Kimbral/Kimbral_RC-" + device + "/sensor";
}
std::string onlineTopic(const std::string& device) {
    return "Pelmar/Kimbral/Kimbral_RC-" + device + "/online";
}
std::string modeReport(std::int64_t mode) { return pad::toJson(pad::makeBed(0, mode)).text; }

Process startExcute(const std::string& broker, const std::string& device, ProcessOptions options) {
    return Process({kWineRun, kExcuteExe, broker, device}, std::move(options));
}

// A device id outside ASCII comes through the command line, and the redirected standard
// error gets its UTF-8 bytes unchanged.
TEST(ExcuteOnWindows, AnnouncesTheDeviceAndLogsLinesEndingInALineFeedAlone) {
    const std::string device = "WIN0001-\xC3\xA4\xCE\xA9";  // "WIN0001-äΩ"
    MosquittoBroker broker;
    Subscriber subscriber(broker.address(), onlineTopic(device));
    ProcessOptions options;
    options.stdinPipe = true;  // the console waits for input, nothing more happens
    Process excute = startExcute(broker.address(), device, options);

    ASSERT_TRUE(subscriber.waitForLines(1, kBound)) << excute.stderrText();
    EXPECT_EQ(subscriber.output(), onlineTopic(device) + " " + kOnlineReport + "\n");
    ASSERT_TRUE(excute.waitForStdout("> ", kBound)) << excute.stderrText();
    EXPECT_EQ(excute.stdoutText(), kBanner + "> ");
    const auto messages = testsupport::logMessages(excute.stderrText());
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "Connected to MQTT broker: tcp://" + broker.address() + ":1883",
                            "Published online message to topic '" + onlineTopic(device) +
                                "': DeviceId=Kimbralgate-02B7E4600000, Online=1"}));
    EXPECT_EQ(excute.stderrText().find('\r'), std::string::npos);
}

TEST(ExcuteOnWindows, PipedModeGivesTheConsoleTextsAndItsReport) {
    MosquittoBroker broker;
    Subscriber subscriber(broker.address(), sensorTopic("WIN0002"));
    ProcessOptions options;
    options.stdinData = "3\n";
    Process excute = startExcute(broker.address(), "WIN0002", options);

    ASSERT_TRUE(subscriber.waitForLines(1, kBound)) << excute.stderrText();
    EXPECT_EQ(subscriber.lines().at(0), sensorTopic("WIN0002") + " " + modeReport(3));
    ASSERT_TRUE(excute.waitForStderr("DataType=0, Event=3", kBound));
    // The input has ended for good after the line: no prompt follows the last one.
    ASSERT_TRUE(excute.waitForStdout("Switched to Mode: 3\n> ", kBound));
    EXPECT_FALSE(excute.tryWaitForExit(1s)) << "ended at the end of its input";
    EXPECT_EQ(excute.stdoutText(), kBanner + "> Switched to Mode: 3\n> ");
    EXPECT_EQ(excute.stderrText().find('\r'), std::string::npos);
}

TEST(ExcuteOnWindows, ReconnectsAfterABrokerRestartAndDeliversTheReportOfTheOutage) {
    MosquittoBroker broker(/*persistence=*/true);
    Subscriber subscriber(broker.address(), sensorTopic("WIN0003"), "wine-restart-subscriber");
    ProcessOptions options;
    options.stdinPipe = true;
    Process excute = startExcute(broker.address(), "WIN0003", options);
    ASSERT_TRUE(excute.waitForStdout("> ", kBound)) << excute.stderrText();

    broker.stop();
    excute.writeStdin("41\n");
    ASSERT_TRUE(excute.waitForStdout("Switched to Mode: 41\n", kBound));
    broker.restart();

    ASSERT_TRUE(subscriber.waitForLines(1, kBound)) << excute.stderrText();
    EXPECT_EQ(subscriber.lines().at(0), sensorTopic("WIN0003") + " " + modeReport(41));
    EXPECT_TRUE(excute.waitForStderr(
        "DataType=0, Event=4, Sensors='022200222002220022200222002220'", kBound))
        << excute.stderrText();
    EXPECT_EQ(excute.stderrText().find("Error publishing message"), std::string::npos)
        << excute.stderrText();
}

// Environment names ignore letter case on Windows: ALL_PROXY alone switches the proxy
// route on, which it does not on Linux.
TEST(ExcuteOnWindows, UpperCaseAllProxySwitchesTheProxyRouteOn) {
    Microsocks proxy;
    RecordingBroker broker(kBound);
    ProcessOptions options;
    options.stdinPipe = true;
    options.environment = {"ALL_PROXY=socks5://" + proxy.address() + ":1080"};
    Process excute = startExcute(broker.address(), "WIN0004", options);
    ASSERT_TRUE(broker.waitForOnlineReport()) << excute.stderrText();
    EXPECT_EQ(broker.firstPeer(), proxy.bindAddress());
    EXPECT_TRUE(excute.waitForStderr("Published online message", kBound)) << excute.stderrText();
}

// excute.exe at a terminal, which Wine turns into a console window: its output is what the
// console shows, drawn with the terminal's control sequences.
class ConsoleWindow {
public:
    // With `survivesHangUp` the program ignores the hang-up signal of hangUp(), so that it
    // sees its console go instead of being ended by the signal.
    explicit ConsoleWindow(const std::vector<std::string>& argv, bool survivesHangUp = false) {
        // Wide enough that the console never wraps a log line.
        winsize size{};
        size.ws_row = 50;
        size.ws_col = 400;
        // The terminal as Wine's console sets it up once it reads, already from the start:
        // keys pass unchanged (Enter as a carriage return, Ctrl+Z as itself), and only
        // Ctrl+C still interrupts, which Wine turns into the console's Ctrl+C event.
        termios mode{};
        cfmakeraw(&mode);
        mode.c_lflag |= ISIG;
        mode.c_cc[VINTR] = 0x03;
        mode.c_cc[VQUIT] = _POSIX_VDISABLE;
        mode.c_cc[VSUSP] = _POSIX_VDISABLE;
        pid_ = forkpty(&terminal_, nullptr, &mode, &size);
        if (pid_ == 0) {
            if (survivesHangUp) ::signal(SIGHUP, SIG_IGN);
            std::vector<char*> args;
            for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        if (pid_ < 0) throw std::runtime_error("forkpty failed");
        reader_ = std::thread([this] { pump(); });
        reaper_ = std::thread([this] {
            ::waitpid(pid_, nullptr, 0);
            {
                std::lock_guard lock(mutex_);
                ended_ = true;
            }
            changed_.notify_all();
        });
    }
    ~ConsoleWindow() {
        ::kill(-pid_, SIGKILL);
        reaper_.join();
        hangUp();
    }

    // Closes the terminal, as closing the window would; what it showed stays readable.
    void hangUp() {
        if (terminal_ < 0) return;
        // Wine's own processes may hold the terminal open after the program has gone, so
        // the reader is told to stop instead of waiting for the terminal's end.
        stop_.wake();
        reader_.join();
        ::close(terminal_);
        terminal_ = -1;
    }

    // Whether the program has ended within the time.
    bool waitForEnd(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return ended_; });
    }

    // Keys as typed; Enter is a carriage return.
    void type(const std::string& keys) {
        [[maybe_unused]] const auto written = ::write(terminal_, keys.data(), keys.size());
    }
    bool waitFor(const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(shown_); });
    }
    bool waitForText(const std::string& text, std::chrono::milliseconds timeout) {
        return waitFor(
            [&](const std::string& shown) { return shown.find(text) != std::string::npos; },
            timeout);
    }
    std::string shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    void pump() {
        char buffer[4096];
        for (;;) {
            pollfd waiting[2] = {{terminal_, POLLIN, 0}, {stop_.pollable(), POLLIN, 0}};
            if (::poll(waiting, 2, -1) < 0 && errno == EINTR) continue;
            if (waiting[1].revents != 0) return;
            const auto got = ::read(terminal_, buffer, sizeof buffer);
            if (got <= 0) return;  // the program and its console have gone
            {
                std::lock_guard lock(mutex_);
                shown_.append(buffer, static_cast<std::size_t>(got));
            }
            changed_.notify_all();
        }
    }

    pid_t pid_ = -1;
    int terminal_ = -1;
    platform::Waker stop_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string shown_;
    bool ended_ = false;
    std::thread reader_;
    std::thread reaper_;
};

std::size_t prompts(const std::string& shown) {
    return static_cast<std::size_t>(std::count(shown.begin(), shown.end(), '>'));
}

TEST(ExcuteOnWindows, ConsoleWindowShowsUnicodeAndCtrlZIsAOneOffEnd) {
    MosquittoBroker broker;
    const std::string device = "Ger\xC3\xA4t-\xE2\x82\xAC";  // "Gerät-€"
    Subscriber subscriber(broker.address(), sensorTopic(device));
    ConsoleWindow console({kWineRun, kExcuteExe, broker.address(), device});

    // The device id came through the command line and reached the console as Unicode.
    ASSERT_TRUE(
        console.waitForText("Published online message to topic '" + onlineTopic(device), kBound))
        << console.shown();
    ASSERT_TRUE(console.waitForText("Press Ctrl+C to exit.", kBound));
    ASSERT_TRUE(console.waitFor([](const std::string& s) { return prompts(s) == 1; }, kBound));

    console.type("\x1A\r");  // Ctrl+Z, Enter
    ASSERT_TRUE(console.waitFor([](const std::string& s) { return prompts(s) == 2; }, kBound))
        << console.shown();
    // Not a line of text either: no complaint about it.
    EXPECT_EQ(console.shown().find("Invalid input"), std::string::npos) << console.shown();
    console.type("3\r");
    ASSERT_TRUE(console.waitForText("Switched to Mode: 3", kBound)) << console.shown();
    ASSERT_TRUE(subscriber.waitForLines(1, kBound));
    EXPECT_EQ(subscriber.lines().at(0), sensorTopic(device) + " " + modeReport(3));
    EXPECT_TRUE(console.waitFor([](const std::string& s) { return prompts(s) == 3; }, kBound))
        << console.shown();
}

// Unlike Ctrl+Z, a console that can no longer be read ends the input for good: the reader
// stops instead of prompting again and again.
TEST(ExcuteOnWindows, AFailedConsoleReadEndsInputForGood) {
    const std::filesystem::path record = std::filesystem::temp_directory_path() /
                                         ("console-probe-" + std::to_string(::getpid()) + ".txt");
    ConsoleWindow console({kWineRun, kConsoleProbeExe, "Z:" + record.string()},
                          /*survivesHangUp=*/true);
    ASSERT_TRUE(console.waitFor([](const std::string& s) { return prompts(s) == 1; }, kBound))
        << console.shown();
    console.type("12\r");
    ASSERT_TRUE(console.waitFor([](const std::string& s) { return prompts(s) == 2; }, kBound))
        << console.shown();
    console.type("\x1A\r");  // Ctrl+Z, Enter: an end this once, read as an empty line
    ASSERT_TRUE(console.waitFor([](const std::string& s) { return prompts(s) == 3; }, kBound))
        << console.shown();

    console.hangUp();  // every console read fails from now on
    const bool ended = console.waitForEnd(kBound);
    std::string recorded;
    std::getline(std::ifstream(record, std::ios::binary), recorded, '\0');
    std::filesystem::remove(record);
    ASSERT_TRUE(ended) << "still reading after its console has gone";
    EXPECT_EQ(recorded, "12\r\n||end");
}

// No handler is installed: Ctrl+C at the console window ends the program at once, and the
// broker sees the connection drop without a DISCONNECT.
TEST(ExcuteOnWindows, CtrlCAtTheConsoleWindowEndsItWithoutDisconnect) {
    FakeBroker broker([](FakeConnection& c) {
        ASSERT_TRUE(c.acceptAndAcknowledgeFirstPublish(kBound));
        c.waitForClose(kBound);
    });
    ConsoleWindow console({kWineRun, kExcuteExe, broker.address(), "WIN0006"});
    ASSERT_TRUE(console.waitFor([](const std::string& s) { return prompts(s) == 1; }, kBound))
        << console.shown();

    console.type("\x03");
    EXPECT_TRUE(console.waitForEnd(kBound)) << console.shown();
    EXPECT_TRUE(broker.waitForDropAfterFirstPublish(kBound));
}

}  // namespace
