// A compact JSON writer: no spaces, keys in the order written, integers in plain decimal,
// doubles in their shortest round-trip form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pad {

class JsonWriter {
public:
    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    JsonWriter& key(std::string_view name);
    JsonWriter& value(std::int64_t number);
    // NaN and infinities have no JSON form; writing one fails the whole text.
    JsonWriter& value(double number);
    JsonWriter& value(std::string_view text);
    JsonWriter& null();

    // The text, or the first error's text when a value could not be written.
    std::string text() const;
    const std::optional<std::string>& error() const;
    // The text as written so far, without a copy; meaningful while there is no error.
    std::string_view written() const { return out_; }
    // Starts a new text, keeping the memory of the last.
    void clear();

private:
    void separate();
    std::string out_;
    bool needComma_ = false;
    std::optional<std::string> error_;
};

}  // namespace pad
