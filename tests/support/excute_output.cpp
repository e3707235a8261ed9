/*
 * Holds the texts the tests expect from the program and splits its standard error into messages,
 * matching log lines back to back from the first byte.
 */
#include "support/excute_output.h"

#include <gtest/gtest.h>

#include <regex>

namespace testsupport {

const std::string kOnlineReport =
    R"({"online":1,"firmwareVer":5.6,"battery":1,"gateway":{"type":"Kimbralgate","id":"Kimbralgate-02B7E4600000"}})";

const std::string kBanner =
    "MQTT Bed Sensor Simulator Started.\n"
    "Enter 0, 1, 2, 3, or 4 to change mode and send a dataType=0 message.\n"
    "Press Ctrl+C to exit.\n";

std::vector<std::string> logMessages(const std::string& err) {
    static const std::regex line(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) ([^\n]*)\n)");
    std::vector<std::string> messages;
    std::size_t consumed = 0;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator();
         ++it) {
        // The regex search skips whatever does not match, so a gap before a match means foreign
        // text. Stopping here leaves consumed short of the size, which fails the expectation
        // below.
        if (static_cast<std::size_t>(it->position()) != consumed) break;
        messages.push_back((*it)[2]);
        consumed += static_cast<std::size_t>(it->length());
    }
    EXPECT_EQ(consumed, err.size()) << "not only log lines: " << err;
    return messages;
}

}  // namespace testsupport
