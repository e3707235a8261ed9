/*
 * Builds JSON text by appending to one string as the calls come in. A single flag, needComma_,
 * carries the state between calls: a finished value or container sets it, an opening bracket or a
 * key clears it. Nesting is not tracked, so the caller must balance begin and end calls and write
 * a key before each member's value.
 */
#include "pad/json.h"

#include <array>
#include <charconv>
#include <cmath>

namespace pad {
namespace {

template <typename Number>
void appendNumber(std::string& out, Number number) {
    // 32 characters are enough for both number types: an int64_t needs at most 20 and a
    // shortest-form double at most 24.
    std::array<char, 32> buffer{};
    // Without a format argument to_chars gives the shortest text that reads back exactly.
    const std::to_chars_result result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
    out.append(buffer.data(), result.ptr);
}

void appendString(std::string& out, std::string_view text) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the test below
        // 0x20; as unsigned they are copied unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte < 0x20) {
            out.append("\\u00");
            out.push_back(kHexDigits[byte >> 4]);
            out.push_back(kHexDigits[byte & 0x0f]);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

std::string unsupportedValue(double number) {
    // NaN must be tested first, since comparing it with 0 is false and would name it "-Inf".
    const char* name = std::isnan(number) ? "NaN" : number > 0 ? "+Inf" : "-Inf";
    return std::string("json: unsupported value: ") + name;
}

}  // namespace

void JsonWriter::separate() {
    if (needComma_) {
        out_.push_back(',');
    }
}

JsonWriter& JsonWriter::beginObject() {
    separate();
    out_.push_back('{');
    needComma_ = false;
    return *this;
}

JsonWriter& JsonWriter::endObject() {
    out_.push_back('}');
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::beginArray() {
    separate();
    out_.push_back('[');
    needComma_ = false;
    return *this;
}

JsonWriter& JsonWriter::endArray() {
    out_.push_back(']');
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    separate();
    appendString(out_, name);
    out_.push_back(':');
    // The member's value follows the colon directly, so its separate() must add nothing.
    needComma_ = false;
    return *this;
}

JsonWriter& JsonWriter::value(std::int64_t number) {
    separate();
    appendNumber(out_, number);
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(double number) {
    if (!std::isfinite(number)) {
        // Keeps the first error; later ones do not replace it.
        if (!error_) {
            error_ = unsupportedValue(number);
        }
        return *this;
    }
    separate();
    appendNumber(out_, number);
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
    separate();
    appendString(out_, text);
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::null() {
    separate();
    out_.append("null");
    needComma_ = true;
    return *this;
}

std::string JsonWriter::text() const { return error_ ? *error_ : out_; }

const std::optional<std::string>& JsonWriter::error() const { return error_; }

void JsonWriter::clear() {
    out_.clear();
    needComma_ = false;
    error_.reset();
}

}  // namespace pad
