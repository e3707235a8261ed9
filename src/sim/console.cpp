#include "console.h"

#include <algorithm>

namespace sim {
namespace {

constexpr std::int64_t kModeChangeDataType = 0;

constexpr std::string_view kBanner =
    "MQTT Bed Sensor Simulator Started.\n"
    "Enter 0, 1, 2, 3, or 4 to change mode and send a dataType=0 message.\n"
    "Press Ctrl+C to exit.\n";
constexpr std::string_view kPrompt = "> ";
constexpr std::string_view kInvalidInput =
    "Invalid input. Please enter a number between 0 and 4.\n";
constexpr std::string_view kInvalidMode = "Invalid mode. Please enter a number between 0 and 4.\n";

// One write per message: the prompt shows at once and no message is split. A failed write
// to the console is ignored.
void writeMessage(platform::FileHandle output, std::string_view text) {
    platform::writeText(output, text);
}

}  // namespace

std::optional<std::string> LineReader::readLine() {
    std::string line;
    for (;;) {
        const char* first = buffer_.data() + begin_;
        const char* last = buffer_.data() + end_;
        const char* feed = std::find(first, last, '\n');
        if (feed != last) {
            line.append(first, feed + 1);
            begin_ += static_cast<std::size_t>(feed + 1 - first);
            return line;
        }
        line.append(first, last);
        begin_ = 0;
        end_ = 0;
        const auto got = input_.read(buffer_);
        if (got.end != platform::TextInput::End::none) {
            // A last line without a line feed is still a line. An end the operator typed at
            // a console window ends nothing: an empty line brings the prompt back.
            if (line.empty() && got.end == platform::TextInput::End::forGood) return std::nullopt;
            return line;
        }
        end_ = got.bytes;
    }
}

void runConsole(platform::FileHandle input, platform::FileHandle output, SharedMode& shared,
                const ModePublisher& publish) {
    LineReader reader(input);
    writeMessage(output, kBanner);
    for (;;) {
        writeMessage(output, kPrompt);
        const std::optional<std::string> line = reader.readLine();
        if (!line) return;
        const pad::ConsoleLine request = pad::interpretLine(*line);
        switch (request.kind) {
        case pad::LineKind::Blank:
            break;
        case pad::LineKind::NotANumber:
            writeMessage(output, kInvalidInput);
            break;
        case pad::LineKind::OutOfRange:
            writeMessage(output, kInvalidMode);
            break;
        case pad::LineKind::Mode: {
            storeCurrentMode(shared, request.mode);
            std::string switched = "Switched to Mode: ";
            switched.append(std::to_string(request.mode)).push_back('\n');
            writeMessage(output, switched);
            publish(kModeChangeDataType, request.mode);
            break;
        }
        }
    }
}

}  // namespace sim
