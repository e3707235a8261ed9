// The program's own splitting of its command line against the C runtime's start-up code,
// with real processes started with chosen command lines (tests/argument_probe.cpp).
#include <windows.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "utf.h"

namespace {

using Arguments = std::vector<std::string>;

struct Split {
    Arguments crt;  // main's arguments, as the C runtime's start-up code gives them
    Arguments own;  // the program's own splitting
};

std::wstring probePath() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring directory(path, length);
    return directory.substr(0, directory.find_last_of(L"\\/") + 1) + L"argument_probe.exe";
}

std::string decodeHex(std::istringstream& bytes) {
    std::string text;
    unsigned value = 0;
    while (bytes >> std::hex >> value) text.push_back(static_cast<char>(value));
    return text;
}

// Starts the probe with `arguments` after its name and reads what it printed.
Split runProbe(const std::u16string& arguments) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    EXPECT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::wstring commandLine =
        L"argument_probe " + std::wstring(arguments.begin(), arguments.end());
    PROCESS_INFORMATION process{};
    const std::wstring program = probePath();
    const bool started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        0, nullptr, nullptr, &startup, &process);
    CloseHandle(writeEnd);
    EXPECT_TRUE(started) << "CreateProcessW failed: " << GetLastError();
    std::string output;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        output.append(buffer, got);
    }
    CloseHandle(readEnd);
    if (started) {
        WaitForSingleObject(process.hProcess, INFINITE);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }

    Split split;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string source;
        fields >> source;
        (source == "crt" ? split.crt : split.own).push_back(decodeHex(fields));
    }
    // The program name is not under test.
    if (!split.crt.empty()) split.crt.erase(split.crt.begin());
    if (!split.own.empty()) split.own.erase(split.own.begin());
    return split;
}

struct Case {
    std::u16string arguments;  // the command line after the program name
    Arguments expected;        // by the program's splitting rules
    bool crtAgrees;            // whether the C runtime's start-up code gives the same
};

TEST(ProgramArguments, SplitTheCommandLineByTheProgramsRulesWhereTheRuntimeDoesNot) {
    const std::vector<Case> cases = {
        {u"192.168.0.1 02B7E4611234", {"192.168.0.1", "02B7E4611234"}, true},
        {u"a\tb  c", {"a", "b", "c"}, true},
        {u"\"a b\" c", {"a b", "c"}, true},
        {u"a\\b c\\\\d", {"a\\b", "c\\\\d"}, true},
        {u"a\\\"b", {"a\"b"}, true},
        {u"a\\\\\"b c\"", {"a\\b c"}, true},
        {u"a\\\\\\\"b", {"a\\\"b"}, true},
        {u"\"a\"b\"c d\"", {"abc d"}, true},
        {u"\"\" x", {"", "x"}, true},
        {u"x \"\"", {"x", ""}, true},
        // Two quotes inside a quoted part: one literal quote, and the quoted part ends.
        {u"\"a\"\"b c\"", {"a\"b", "c"}, false},
        // Outside the ANSI code page the runtime cannot pass the text on.
        {u"\u03A9-\u4E2D", {"\xCE\xA9-\xE4\xB8\xAD"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::utf8FromUtf16(c.arguments));
        const Split split = runProbe(c.arguments);
        EXPECT_EQ(split.own, c.expected);
        if (c.crtAgrees) {
            EXPECT_EQ(split.crt, c.expected);
        } else {
            EXPECT_NE(split.crt, c.expected);
        }
    }
}

}  // namespace
