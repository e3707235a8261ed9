// Conversions between the UTF-16 of the Windows API and the UTF-8 the rest of the program
// works in. Ill-formed input never fails a conversion: it turns into U+FFFD, so a stray byte
// in an argument or on the console shows up as a replacement character instead of losing
// the whole text.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// UTF-16 to UTF-8; each unpaired surrogate becomes U+FFFD.
std::string utf8FromUtf16(std::u16string_view text);

// UTF-8 to UTF-16. Each maximal subpart of an ill-formed sequence becomes one U+FFFD, as the
// Unicode Standard recommends: a byte that cannot start a sequence, or a lead byte with the
// continuation bytes that fit it so far. A byte that cannot continue the sequence at hand
// (as the second byte of an overlong form, of an encoded surrogate or of a value above
// U+10FFFF) ends that subpart, so "ED A0 80" gives three U+FFFD and "E2 82" gives one.
std::u16string utf16FromUtf8(std::string_view text);

// UTF-16 to UTF-8 for text that arrives in pieces, such as console reads: a read can end
// between the two halves of a surrogate pair, so a high surrogate at the end of one piece
// waits for the start of the next.
class Utf16ToUtf8Stream {
public:
    // The UTF-8 of everything fed so far that is complete.
    std::string feed(std::u16string_view chunk);

    // Once the input has ended: U+FFFD for a high surrogate still waiting, else nothing.
    std::string finish();

private:
    std::u16string pending_;  // empty, or one high surrogate
};

}  // namespace platform
