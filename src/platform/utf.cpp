/*
 * Converts text between UTF-16 and UTF-8 one code point at a time: each loop decodes a code point
 * from its input and hands it to the append helper of the other encoding, or hands over U+FFFD
 * when the input does not decode. The checking is all in the decoding; the append helpers check
 * nothing and rely on a value up to U+10FFFF. The stream class adds only the carrying over of a
 * trailing high surrogate from one call to the next, so finish has to follow the last feed for a
 * waiting half to show up.
 */
#include "utf.h"

#include <cstddef>

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The lead byte's high bits give the length and each later byte carries six bits: U+20AC takes the
// three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

void appendUtf16(std::u16string& out, char32_t codePoint) {
    if (codePoint < 0x10000) {
        out.push_back(static_cast<char16_t>(codePoint));
    } else {
        // The offset fits in 20 bits, ten for each half: U+1F600 gives F600, hence D83D DE00.
        const char32_t offset = codePoint - 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
    }
}

// What a UTF-8 lead byte promises. The range allowed for the first continuation byte is
// what rules out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4);
// later continuation bytes are always 80..BF.
struct LeadByte {
    int continuations = 0;  // 0: the byte cannot start a sequence
    unsigned char payloadMask = 0;
    unsigned char firstLow = 0x80;
    unsigned char firstHigh = 0xBF;
};

// C0 and C1 could only start overlong forms and F5 and above would pass U+10FFFF, so they get zero
// continuations, as do stray bytes 80 to BF.
LeadByte leadByte(unsigned char byte) {
    if (byte >= 0xC2 && byte <= 0xDF) {
        return {1, 0x1F};
    }
    if (byte >= 0xE0 && byte <= 0xEF) {
        return {2, 0x0F, static_cast<unsigned char>(byte == 0xE0 ? 0xA0 : 0x80),
                static_cast<unsigned char>(byte == 0xED ? 0x9F : 0xBF)};
    }
    if (byte >= 0xF0 && byte <= 0xF4) {
        return {3, 0x07, static_cast<unsigned char>(byte == 0xF0 ? 0x90 : 0x80),
                static_cast<unsigned char>(byte == 0xF4 ? 0x8F : 0xBF)};
    }
    return {};
}

}  // namespace

std::string utf8FromUtf16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t unit = text[i];
        if (isHighSurrogate(unit) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            const char32_t low = text[i + 1];
            // D83D DE00 gives 10000 + F400 + 200 = 1F600.
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            ++i;
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

std::u16string utf16FromUtf8(std::string_view text) {
    std::u16string out;
    // Enough for the whole result: no byte yields more than one unit, and four bytes yield at most
    // two.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i++]);
        if (lead < 0x80) {
            out.push_back(lead);
            continue;
        }
        const LeadByte expected = leadByte(lead);
        char32_t codePoint = lead & expected.payloadMask;
        unsigned char low = expected.firstLow;
        unsigned char high = expected.firstHigh;
        int missing = expected.continuations;
        // A byte that does not fit is left for the next round: it may start a sequence.
        while (missing > 0 && i < text.size()) {
            const auto byte = static_cast<unsigned char>(text[i]);
            if (byte < low || byte > high) {
                break;
            }
            codePoint = (codePoint << 6) | (byte & 0x3Fu);
            ++i;
            --missing;
            // The narrowed range holds for the first continuation byte only.
            low = 0x80;
            high = 0xBF;
        }
        // Nothing is missing after a byte that cannot start a sequence either, so the count of
        // continuations is tested as well.
        appendUtf16(out, expected.continuations > 0 && missing == 0 ? codePoint : kReplacement);
    }
    return out;
}

std::string Utf16ToUtf8Stream::feed(std::u16string_view chunk) {
    std::u16string text;
    // Puts the waiting half in front of the chunk and empties pending_ in one step; if the chunk
    // is empty, the half goes back to waiting below.
    text.swap(pending_);
    text.append(chunk);
    if (!text.empty() && isHighSurrogate(text.back())) {
        pending_.push_back(text.back());
        text.pop_back();
    }
    return utf8FromUtf16(text);
}

std::string Utf16ToUtf8Stream::finish() {
    std::u16string text;
    text.swap(pending_);
    return utf8FromUtf16(text);
}

}  // namespace platform
