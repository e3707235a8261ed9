/*
 * Pins the exact text that pad::JsonWriter produces by chaining calls on a writer and comparing
 * text() with literal JSON. The singleValue overloads wrap one value in an object under the key
 * "v", so the tables list just a value and its expected spelling. A non-finite double turns the
 * whole result into an error message, which text() then returns in place of JSON. That error stays
 * through later calls until clear() makes the writer usable again.
 */
#include "pad/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

using pad::JsonWriter;

// The argument's static type picks the overload, so the tables spell out their element types. A
// plain int would be ambiguous, since it converts equally well to std::int64_t and to double.
std::string singleValue(std::int64_t number) {
    return JsonWriter().beginObject().key("v").value(number).endObject().text();
}

std::string singleValue(double number) {
    return JsonWriter().beginObject().key("v").value(number).endObject().text();
}

std::string singleValue(std::string_view text) {
    return JsonWriter().beginObject().key("v").value(text).endObject().text();
}

TEST(JsonWriter, WritesCompactObjectsWithKeysInWrittenOrder) {
    JsonWriter writer;
    writer.beginObject()
        .key("z")
        .value(std::int64_t{1})
        .key("inner")
        .beginObject()
        .key("s")
        .value("x")
        .key("empty")
        .beginObject()
        .endObject()
        .endObject()
        .key("a")
        .value(1.5)
        .endObject();
    // "z" ahead of "a" shows that keys are not sorted, and the comma before "a" must still appear
    // after the nested object has closed.
    EXPECT_EQ(writer.text(), R"({"z":1,"inner":{"s":"x","empty":{}},"a":1.5})");
    EXPECT_FALSE(writer.error().has_value());
    EXPECT_EQ(JsonWriter().beginObject().endObject().text(), "{}");
}

TEST(JsonWriter, WritesArraysAndNull) {
    JsonWriter writer;
    writer.beginObject()
        .key("list")
        .beginArray()
        .value("a")
        .null()
        .beginObject()
        .endObject()
        .endArray()
        .key("empty")
        .beginArray()
        .endArray()
        .key("none")
        .null()
        .endObject();
    EXPECT_EQ(writer.text(), R"({"list":["a",null,{}],"empty":[],"none":null})");
}

TEST(JsonWriter, WritesIntegersInPlainDecimal) {
    // The minimum is the delicate entry: its magnitude, 9223372036854775808, does not fit in
    // std::int64_t, so negating it before printing would overflow.
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "0"},
        {-50, "-50"},
        {259, "259"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
    };
    for (const auto& [number, expected] : cases) {
        EXPECT_EQ(singleValue(number), R"({"v":)" + expected + "}");
    }
}

// Doubles take the shortest text that reads back to the same value. Where the exponent form
// is shorter it is chosen, with a sign and at least two exponent digits ("1e+21", "1e-07");
// both are valid JSON numbers.
TEST(JsonWriter, WritesDoublesInShortestRoundTripForm) {
    // 0.000123 marks the tie: it takes 8 characters, as does 1.23e-04, and the plain form wins.
    // 1e20 needs 21 digits in plain form against 5 characters for 1e+20.
    const std::pair<double, std::string> cases[] = {
        {5.6, "5.6"},       {1.0, "1"},
        {-2.5, "-2.5"},     {0.1 + 0.2, "0.30000000000000004"},
        {-0.0, "-0"},       {123456.0, "123456"},
        {1e20, "1e+20"},    {1e21, "1e+21"},
        {1e-7, "1e-07"},    {0.000123, "0.000123"},
        {5e-324, "5e-324"}, {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    };
    for (const auto& [number, expected] : cases) {
        const std::string json = singleValue(number);
        EXPECT_EQ(json, R"({"v":)" + expected + "}");
        // Since -0.0 == 0.0, this check cannot see the sign of zero; the text comparison above
        // does.
        EXPECT_EQ(std::strtod(expected.c_str(), nullptr), number) << expected;
    }
}

TEST(JsonWriter, EscapesQuotesBackslashesAndControlCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"plain 0123", R"("plain 0123")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"line\nnext\r\t", R"("line\u000anext\u000d\u0009")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"</a>&'/", R"("</a>&'/")"},
        {"\xc3\xa9", "\"\xc3\xa9\""},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(singleValue(text), R"({"v":)" + expected + "}") << text;
        // Keys must be escaped exactly as values are, so the same table serves both.
        EXPECT_EQ(JsonWriter().beginObject().key(text).value(std::int64_t{0}).endObject().text(),
                  "{" + expected + ":0}");
    }
}

TEST(JsonWriter, NonFiniteDoublesFailTheWholeText) {
    const std::pair<double, std::string> cases[] = {
        {std::nan(""), "json: unsupported value: NaN"},
        {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
        {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
    };
    for (const auto& [number, expected] : cases) {
        JsonWriter writer;
        // The valid value written after the bad one must neither clear the error nor bring JSON
        // text back.
        writer.beginObject().key("a").value(number).key("b").value(1.0).endObject();
        ASSERT_TRUE(writer.error().has_value()) << expected;
        EXPECT_EQ(*writer.error(), expected);
        EXPECT_EQ(writer.text(), expected);
    }
}

TEST(JsonWriter, KeepsTheFirstError) {
    JsonWriter writer;
    writer.beginObject()
        .key("a")
        .value(std::nan(""))
        .key("b")
        .value(-std::numeric_limits<double>::infinity())
        .endObject();
    // The later infinity would give a different message, so this shows which of the two was kept.
    EXPECT_EQ(writer.error(), "json: unsupported value: NaN");
}

TEST(JsonWriter, ClearedWritesAsIfNew) {
    JsonWriter writer;
    writer.beginObject().key("a").value(std::nan("")).endObject();
    writer.clear();
    EXPECT_FALSE(writer.error().has_value());
    // An array at the top level, where the failed text had an object, would expose any nesting or
    // separator state that clear() left behind.
    writer.beginArray().value(std::int64_t{1}).value("x").endArray();
    EXPECT_EQ(writer.written(), R"([1,"x"])");
    EXPECT_EQ(writer.text(), R"([1,"x"])");
}

}  // namespace
