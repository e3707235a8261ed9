// excute-fleet's pure parts: device ids, shard blocks and the command line.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "model/device_ids.h"
#include "app/fleet_options.h"
#include "model/shards.h"
#include "support/named_cases.h"
#include "support/temporary_directory.h"

namespace fleet {
namespace {

using testsupport::PrintTo;

// One row of the id table: the pad's id is first + pad, and expected is its text form. The same
// row is read in both directions, from number to text and from text to number.
struct IdCase {
    const char* name;
    std::uint64_t first;
    std::uint64_t pad;
    const char* expected;
};

class DeviceIds : public testing::TestWithParam<IdCase> {};

// Checks formatting and parsing against one literal, so a mistake shared by both functions cannot
// cancel out as it could in a plain round trip. For example 0x02B7E461FFFF + 1 must print as
// 02B7E4620000 and parse back to that sum.
TEST_P(DeviceIds, AreTheFirstIdPlusThePadNumberInTwelveUpperCaseDigits) {
    const auto& c = GetParam();
    EXPECT_EQ(deviceIdText(c.first + c.pad), c.expected);
    // parseDeviceId returns an optional. Comparing it with a plain number fails when it is empty,
    // so a rejected id shows up here without being dereferenced.
    EXPECT_EQ(parseDeviceId(c.expected), c.first + c.pad);
}

// The rows cover carries, zero padding (0 + 10 gives 00000000000A) and the largest 48-bit id. The
// last argument generates the test names, which GoogleTest requires to be unique and made of
// letters, digits or underscores, so a new row needs a name of that kind.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceIds,
    testing::Values(IdCase{"Pad0", 0x02B7E4610000, 0, "02B7E4610000"},
                    IdCase{"CarryAcrossOneDigit", 0x02B7E461000F, 1, "02B7E4610010"},
                    IdCase{"CarryAcrossSeveralDigits", 0x02B7E461FFFF, 1, "02B7E4620000"},
                    IdCase{"LeadingZeros", 0, 10, "00000000000A"},
                    IdCase{"TopOfTheRange", 0xFFFFFFFFFFFE, 1, "FFFFFFFFFFFF"}),
    testsupport::caseName);

// Shares its suite name with the parameterized tests above without clashing, because those are
// registered under the prefix Cases/.
TEST(DeviceIds, ParseTakesTwelveHexDigitsOfEitherCaseOnly) {
    EXPECT_EQ(parseDeviceId("02b7e461abcd"), 0x02B7E461ABCDu);
    // The empty string, 11 digits and 13 digits fail on length. The other four are exactly 12
    // characters long, so a length check alone would let them through: a letter past F, a plus
    // sign, a leading space and a 0x prefix. Library number parsers commonly accept the last three
    // forms, which is why they are listed.
    for (const char* bad : {"", "02B7E461000", "02B7E46100000", "02B7E461000G", "+2B7E4610000",
                            " 2B7E4610000", "0x02B7E46100"}) {
        EXPECT_EQ(parseDeviceId(bad), std::nullopt) << bad;
    }
}

// The second argument is a number of pads, so the last id used is first + count - 1. From
// 0xFFFFFFFF0000, 0x10000 pads end exactly at 0xFFFFFFFFFFFF, and one more no longer fits. The
// pair of checks at each start catches an off-by-one in either direction.
TEST(DeviceIds, TheTopOfTheRangeIsTheLastThatFits) {
    EXPECT_TRUE(idsFit(0xFFFFFFFFFFFF, 1));
    EXPECT_FALSE(idsFit(0xFFFFFFFFFFFF, 2));
    EXPECT_TRUE(idsFit(0xFFFFFFFF0000, 0x10000));
    EXPECT_FALSE(idsFit(0xFFFFFFFF0000, 0x10001));
}

// Every pad of the fleet in exactly one block, the blocks in order and contiguous.
TEST(ShardBlocks, CoverEveryPadExactlyOnce) {
    for (const std::uint32_t pads : {1u, 2u, 3u, 7u, 64u, 100u, 101u, 997u, 1000u, 65537u}) {
        // Stops at the number of pads because a fleet with more shards than pads is refused on the
        // command line, as the MoreShardsThanPads row below expects.
        for (std::uint32_t shards = 1; shards <= 64 && shards <= pads; ++shards) {
            // Running end of the blocks seen so far. Each block has to start here, which rules out
            // gaps and overlaps, and the final value has to equal pads, which rules out a short or
            // long last block.
            std::uint32_t next = 0;
            for (std::uint32_t index = 0; index < shards; ++index) {
                const auto block = shardBlock(pads, index, shards);
                // The ASSERT forms leave the test at the first mismatch. Once one block is wrong,
                // next is wrong for those after it, and continuing would only bury the first
                // failure.
                ASSERT_EQ(block.first, next) << pads << " pads, shard " << index << "/" << shards;
                // Blocks differ in size by one pad at most.
                ASSERT_GE(block.count, pads / shards);
                ASSERT_LE(block.count, pads / shards + 1);
                next += block.count;
            }
            ASSERT_EQ(next, pads) << pads << " pads in " << shards << " shards";
        }
    }
    // A large fleet with an uneven split: 1,000,000 is 7 * 142,857 + 1. Block 3 starts at 3 *
    // 142,857 = 428,571 and has the smaller size, so the one spare pad must land in a later block.
    EXPECT_EQ(shardBlock(1'000'000, 3, 7), (PadBlock{428'571, 142'857}));
}

// Shortcut for command lines that are expected to parse. An error is recorded as a test failure
// with the parser's message, and default options are returned so the caller can go on. ADD_FAILURE
// is used because the ASSERT macros need a function that returns void. Cases that should be
// refused call parseCommandLine directly instead.
FleetOptions parsed(std::vector<std::string> arguments,
                    std::optional<std::string_view> jobIndex = std::nullopt) {
    auto result = parseCommandLine(arguments, jobIndex);
    if (auto* error = std::get_if<CommandLineError>(&result)) {
        ADD_FAILURE() << error->text;
        return {};
    }
    return std::get<FleetOptions>(result);
}

TEST(FleetCommandLine, DefaultsAndEveryOption) {
    // Only the host is given, so each value below, apart from host, is a default that callers rely
    // on. Changing a default in the parser means changing it here too.
    const auto defaults = parsed({"127.0.0.1"});
    EXPECT_EQ(defaults.host, "127.0.0.1");
    EXPECT_EQ(defaults.pads, 1u);
    EXPECT_EQ(defaults.firstId, 0x02B7E4610000u);
    // Without sharding the block is the entire fleet, here one pad starting at 0.
    EXPECT_EQ(defaults.block(), (PadBlock{0, 1}));
    EXPECT_EQ(defaults.port, 1883);
    EXPECT_EQ(defaults.ramp, 1000u);
    EXPECT_EQ(defaults.timeScale, 1.0);
    EXPECT_EQ(defaults.threads, 1u);
    EXPECT_EQ(defaults.keepAlive, std::chrono::seconds(60));
    // Options that were not given stay nullopt, not an empty string. An empty value such as
    // --ledger= is an error of its own in the table below.
    EXPECT_EQ(defaults.scenario, std::nullopt);
    EXPECT_EQ(defaults.ledger, std::nullopt);
    EXPECT_EQ(defaults.report, std::nullopt);
    EXPECT_TRUE(defaults.sources.empty());
    EXPECT_FALSE(defaults.http);
    EXPECT_EQ(defaults.httpToken, std::nullopt);
    EXPECT_EQ(defaults.httpTokenFile, std::nullopt);
    EXPECT_FALSE(defaults.tls);
    EXPECT_EQ(defaults.caFile, std::nullopt);
    EXPECT_EQ(defaults.certFile, std::nullopt);
    EXPECT_EQ(defaults.keyFile, std::nullopt);
    EXPECT_EQ(defaults.certDir, std::nullopt);

    // Mixes the two spellings, a value as the next argument and a value after an equals sign, and
    // puts the host last. Options that exclude one already used here, such as --cert-dir and
    // --insecure, need command lines of their own further down.
    const auto all = parsed({"--pads",
                             "200",
                             "--first-id=aabbccddee00",
                             "--shard",
                             "1/4",
                             "--port",
                             "1884",
                             "--ramp=0",
                             "--time-scale",
                             "60",
                             "--threads",
                             "2",
                             "--keep-alive",
                             "4",
                             "--scenario",
                             "night.scenario",
                             "--ledger=run.jsonl",
                             "--report",
                             "run.html",
                             "--http",
                             "127.0.0.1:8080",
                             "--http-token=s3cret",
                             "--source",
                             "127.0.0.2,::1",
                             "--username=gateway",
                             "--password-file",
                             "secret.txt",
                             "--tls",
                             "--cafile=ca.pem",
                             "--cert",
                             "pad.crt",
                             "--key=pad.key",
                             "broker.example"});
    EXPECT_EQ(all.host, "broker.example");
    EXPECT_EQ(all.pads, 200u);
    // The id was given in lower case, so this also shows that --first-id accepts either case.
    EXPECT_EQ(all.firstId, 0xAABBCCDDEE00u);
    // Shard 1 of 4 over 200 pads: each block holds 50, and index 1 begins after the first 50.
    EXPECT_EQ(all.block(), (PadBlock{50, 50}));
    EXPECT_EQ(all.port, 1884);
    EXPECT_EQ(all.ramp, 0u);
    EXPECT_EQ(all.timeScale, 60.0);
    EXPECT_EQ(all.threads, 2u);
    EXPECT_EQ(all.keepAlive, std::chrono::seconds(4));
    EXPECT_EQ(all.scenario, "night.scenario");
    EXPECT_EQ(all.ledger, "run.jsonl");
    EXPECT_EQ(all.report, "run.html");
    // ASSERT, because the next lines dereference http and must not run when it is empty.
    ASSERT_TRUE(all.http);
    EXPECT_EQ(all.http->host, "127.0.0.1");
    EXPECT_EQ(all.http->port, 8080);
    EXPECT_EQ(all.httpToken, "s3cret");
    // The list is split at commas and keeps its order. IPv6 addresses carry no brackets here,
    // unlike in --http, since no port follows them.
    EXPECT_EQ(all.sources, (std::vector<std::string>{"127.0.0.2", "::1"}));
    EXPECT_EQ(all.userName, "gateway");
    EXPECT_EQ(all.passwordFile, "secret.txt");
    EXPECT_TRUE(all.tls);
    EXPECT_EQ(all.caFile, "ca.pem");
    EXPECT_EQ(all.certFile, "pad.crt");
    EXPECT_EQ(all.keyFile, "pad.key");
    EXPECT_FALSE(all.insecure);
    // --cert-dir cannot join the long command line above, as it may not be combined with --cert.
    EXPECT_EQ(parsed({"--tls", "--cert-dir", "pads", "h"}).certDir, "pads");
    // --insecure excludes --cafile, so it is tested apart. It also stands before --tls, which
    // shows that the check for --tls has to wait until the arguments have been read and cannot
    // depend on their order.
    EXPECT_TRUE(parsed({"--insecure", "--tls", "h"}).insecure);
    EXPECT_FALSE(all.tlsResume);
    EXPECT_TRUE(parsed({"--tls-resume", "--tls", "h"}).tlsResume);
}

// The audit options are tested with and without being given. The grace takes a duration with
// units, so 1m30s is 60 + 30 = 90 seconds, and a bare 5 is refused in the error table, whereas
// --keep-alive takes a bare number of seconds.
TEST(FleetCommandLine, AuditTakesAUserOfItsOwnAndAGrace) {
    const auto defaults = parsed({"h"});
    EXPECT_FALSE(defaults.audit);
    EXPECT_EQ(defaults.auditGrace, std::chrono::seconds(5));
    EXPECT_EQ(defaults.auditUserName, std::nullopt);
    const auto audited =
        parsed({"--audit", "--audit-username", "receiver", "--audit-password-file=receiver.txt",
                "--audit-grace", "1m30s", "--audit-connections", "4", "h"});
    EXPECT_TRUE(audited.audit);
    EXPECT_EQ(audited.auditUserName, "receiver");
    EXPECT_EQ(audited.auditPasswordFile, "receiver.txt");
    EXPECT_EQ(audited.auditGrace, std::chrono::seconds(90));
    EXPECT_EQ(audited.auditConnections, 4u);
    // Not giving the option leaves it empty instead of filling in a number, so the code using it
    // can tell the two apart.
    EXPECT_EQ(defaults.auditConnections, std::nullopt);
}

TEST(FleetCommandLine, TlsMakesTheDefaultPort8883AndAGivenPortStays) {
    struct Case {
        std::vector<std::string> arguments;
        std::uint16_t port;
    };
    // The middle row is the subtle one: 1883 is given explicitly and equals the default without
    // TLS, yet it must stay. The parser therefore has to remember that a port was given, as
    // comparing the value with 1883 would wrongly turn it into 8883.
    for (const auto& c : {Case{{"--tls", "h"}, 8883}, Case{{"--port", "1883", "--tls", "h"}, 1883},
                          Case{{"--tls", "--port=9883", "h"}, 9883}}) {
        // The message reads the first two arguments, so each row needs at least two.
        EXPECT_EQ(parsed(c.arguments).port, c.port) << c.arguments[0] << " " << c.arguments[1];
    }
}

TEST(FleetCommandLine, PadsPerShardMakeTheFleetTheirNumberTimesTheShards) {
    // The fleet is 50 * 4 = 200 pads, and job index 2 starts at 2 * 50 = 100. Without any sharding
    // option the number per shard is the complete fleet, as the last check shows with 7.
    const auto job = parsed({"--pads-per-shard", "50", "--shards", "4", "h"}, "2");
    EXPECT_EQ(job.pads, 200u);
    EXPECT_EQ(job.block(), (PadBlock{100, 50}));
    EXPECT_EQ(parsed({"--pads-per-shard", "7", "h"}).block(), (PadBlock{0, 7}));
}

TEST(FleetCommandLine, HttpTakesAnAddressAndAPortIpv6InBrackets) {
    struct Case {
        const char* text;
        const char* host;
        std::uint16_t port;
    };
    // Port 0 is accepted here, although --port refuses it. The brackets around an IPv6 address
    // separate it from the port and are dropped from the stored host.
    for (const auto& c :
         {Case{"127.0.0.1:0", "127.0.0.1", 0}, Case{"[::1]:8080", "::1", 8080},
          Case{"localhost:65535", "localhost", 65535}, Case{"0.0.0.0:80", "0.0.0.0", 80}}) {
        const auto http = parsed({"--http", c.text, "h"}).http;
        ASSERT_TRUE(http) << c.text;
        EXPECT_EQ(http->host, c.host);
        EXPECT_EQ(http->port, c.port);
    }
}

TEST(FleetCommandLine, ShardsTakeTheIndexFromTheJobButAnExplicitShardWins) {
    // Ten pads in four shards do not divide evenly. The last block starts at 7 and holds 3, so the
    // larger blocks are not simply placed first; that order would give 3, 3, 2, 2 and a last block
    // of {8, 2}.
    EXPECT_EQ(parsed({"--pads", "10", "--shards", "4", "h"}, "3").block(), (PadBlock{7, 3}));
    // The explicit 0/2 replaces both --shards 4 and the job index 3: half of ten pads, from 0.
    EXPECT_EQ(parsed({"--pads", "10", "--shard", "0/2", "--shards", "4", "h"}, "3").block(),
              (PadBlock{0, 5}));
    // Without --shards the job's index changes nothing.
    EXPECT_EQ(parsed({"--pads", "10", "h"}, "3").block(), (PadBlock{0, 10}));
}

struct ErrorCase {
    const char* name;
    std::vector<std::string> arguments;
    // Stands in for the job index from the environment, with {} meaning it is not set. It is only
    // a view, so a row should use a string literal, which lives as long as the stored parameters
    // do.
    std::optional<std::string_view> jobIndex;
    const char* error;
};

class FleetCommandLineErrors : public testing::TestWithParam<ErrorCase> {};

// Compares the complete message, so rewording an error in the parser means updating its row. The
// ASSERT on the variant comes first because std::get throws when the result holds options instead
// of an error.
TEST_P(FleetCommandLineErrors, NameTheOptionAndWhatIsWrong) {
    const auto& c = GetParam();
    auto result = parseCommandLine(c.arguments, c.jobIndex);
    ASSERT_TRUE(std::holds_alternative<CommandLineError>(result));
    EXPECT_EQ(std::get<CommandLineError>(result).text, c.error);
}

// Each row should break one rule, so that its message does not depend on which check runs first.
// Some limits come from combined options: 500000 pads per shard times 3 shards is 1,500,000, above
// the 1,000,000 allowed, and three ids from FFFFFFFFFFFE would need one past FFFFFFFFFFFF. Indexes
// count from 0, so 4/4 and job index 2 with --shards 2 are both just out of range.
INSTANTIATE_TEST_SUITE_P(
    Cases, FleetCommandLineErrors,
    testing::Values(
        ErrorCase{"MissingHost", {"--pads", "3"}, {}, "missing broker host"},
        ErrorCase{"PadsAndPadsPerShard",
                  {"--pads", "8", "--pads-per-shard", "2", "h"},
                  {},
                  "--pads and --pads-per-shard: give one"},
        ErrorCase{"PadsPerShardZero",
                  {"--pads-per-shard", "0", "h"},
                  {},
                  "--pads-per-shard \"0\": must be a whole number from 1, the fleet at most "
                  "1000000 pads"},
        ErrorCase{"PadsPerShardMakeTooManyPads",
                  {"--pads-per-shard", "500000", "--shard", "0/3", "h"},
                  {},
                  "--pads-per-shard \"500000\": must be a whole number from 1, the fleet at most "
                  "1000000 pads"},
        ErrorCase{"SourceEmptyAddress",
                  {"--source", "127.0.0.2,,127.0.0.3", "h"},
                  {},
                  "--source \"127.0.0.2,,127.0.0.3\": must be addresses separated by commas"},
        ErrorCase{"SourceEmpty",
                  {"--source=", "h"},
                  {},
                  "--source \"\": must be addresses separated by commas"},
        ErrorCase{"CaFileWithoutTls", {"--cafile", "ca.pem", "h"}, {}, "--cafile needs --tls"},
        ErrorCase{"InsecureWithoutTls", {"--insecure", "h"}, {}, "--insecure needs --tls"},
        ErrorCase{"ResumeWithoutTls", {"--tls-resume", "h"}, {}, "--tls-resume needs --tls"},
        ErrorCase{"InsecureWithACaFile",
                  {"--tls", "--insecure", "--cafile", "ca.pem", "h"},
                  {},
                  "--cafile and --insecure: give one"},
        ErrorCase{
            "CaFileEmpty", {"--tls", "--cafile=", "h"}, {}, "--cafile \"\": must name a file"},
        ErrorCase{
            "CertWithoutKey", {"--tls", "--cert", "a.crt", "h"}, {}, "--cert and --key: give both"},
        ErrorCase{
            "KeyWithoutCert", {"--tls", "--key", "a.key", "h"}, {}, "--cert and --key: give both"},
        ErrorCase{"CertDirAndCert",
                  {"--tls", "--cert-dir", "d", "--cert", "a.crt", "--key", "a.key", "h"},
                  {},
                  "--cert-dir and --cert: give one"},
        ErrorCase{
            "CertWithoutTls", {"--cert", "a.crt", "--key", "a.key", "h"}, {}, "--cert needs --tls"},
        ErrorCase{"CertDirWithoutTls", {"--cert-dir", "d", "h"}, {}, "--cert-dir needs --tls"},
        ErrorCase{"CertDirEmpty",
                  {"--tls", "--cert-dir=", "h"},
                  {},
                  "--cert-dir \"\": must name a directory"},
        ErrorCase{"EmptyUserName", {"--username=", "h"}, {}, "--username \"\": must not be empty"},
        ErrorCase{
            "PasswordOnTheCommandLine", {"--password", "x", "h"}, {}, "unknown option --password"},
        ErrorCase{"HttpWithoutPort",
                  {"--http", "127.0.0.1", "h"},
                  {},
                  "--http \"127.0.0.1\": must be ADDRESS:PORT, PORT 0 to 65535"},
        ErrorCase{"HttpPortTooLarge",
                  {"--http", "127.0.0.1:65536", "h"},
                  {},
                  "--http \"127.0.0.1:65536\": must be ADDRESS:PORT, PORT 0 to 65535"},
        ErrorCase{"HttpIpv6WithoutBrackets",
                  {"--http", "::1:80", "h"},
                  {},
                  "--http \"::1:80\": must be ADDRESS:PORT, PORT 0 to 65535"},
        ErrorCase{"HttpEmptyAddress",
                  {"--http", ":80", "h"},
                  {},
                  "--http \":80\": must be ADDRESS:PORT, PORT 0 to 65535"},
        ErrorCase{
            "HttpEmptyToken", {"--http-token=", "h"}, {}, "--http-token \"\": must not be empty"},
        ErrorCase{"HttpTokenFileEmptyName",
                  {"--http-token-file=", "h"},
                  {},
                  "--http-token-file \"\": must name a file"},
        ErrorCase{"HttpTokenTwice",
                  {"--http-token=a", "--http-token-file", "t", "h"},
                  {},
                  "--http-token and --http-token-file: give one"},
        ErrorCase{"TwoHosts", {"a", "b"}, {}, "unexpected argument \"b\""},
        ErrorCase{"UnknownOption", {"--pad", "3", "h"}, {}, "unknown option --pad"},
        ErrorCase{"MissingValue", {"h", "--pads"}, {}, "--pads: missing value"},
        ErrorCase{"PadsZero",
                  {"--pads", "0", "h"},
                  {},
                  "--pads \"0\": must be a whole number from 1 to 1000000"},
        ErrorCase{"PadsTooMany",
                  {"--pads", "1000001", "h"},
                  {},
                  "--pads \"1000001\": must be a whole number from 1 to 1000000"},
        ErrorCase{"PadsNotANumber",
                  {"--pads=12x", "h"},
                  {},
                  "--pads \"12x\": must be a whole number from 1 to 1000000"},
        ErrorCase{"PadsNegative",
                  {"--pads", "-5", "h"},
                  {},
                  "--pads \"-5\": must be a whole number from 1 to 1000000"},
        ErrorCase{"MalformedId",
                  {"--first-id", "02B7E461000", "h"},
                  {},
                  "--first-id \"02B7E461000\": must be 12 hexadecimal digits"},
        ErrorCase{"IdsRunPastTheTop",
                  {"--first-id", "FFFFFFFFFFFE", "--pads", "3", "h"},
                  {},
                  "--pads 3 from --first-id FFFFFFFFFFFE runs past FFFFFFFFFFFF"},
        ErrorCase{"ShardIndexNotBelowCount",
                  {"--pads", "8", "--shard", "4/4", "h"},
                  {},
                  "--shard \"4/4\": I must be less than N"},
        ErrorCase{"ShardMalformed",
                  {"--pads", "8", "--shard", "1-4", "h"},
                  {},
                  "--shard \"1-4\": must be I/N, whole numbers"},
        ErrorCase{"MoreShardsThanPads",
                  {"--pads", "2", "--shard", "0/3", "h"},
                  {},
                  "--shard: more shards (3) than pads (2)"},
        ErrorCase{"ShardsWithoutJobIndex",
                  {"--pads", "8", "--shards", "2", "h"},
                  {},
                  "--shards needs JOB_COMPLETION_INDEX in the environment"},
        ErrorCase{"JobIndexOutOfRange",
                  {"--pads", "8", "--shards", "2", "h"},
                  "2",
                  "JOB_COMPLETION_INDEX \"2\": must be a whole number below --shards 2"},
        ErrorCase{"PortZero",
                  {"--port", "0", "h"},
                  {},
                  "--port \"0\": must be a whole number from 1 to 65535"},
        ErrorCase{"RampNotANumber",
                  {"--ramp", "fast", "h"},
                  {},
                  "--ramp \"fast\": must be a whole number from 0 to 1000000"},
        ErrorCase{"TimeScaleZero",
                  {"--time-scale", "0", "h"},
                  {},
                  "--time-scale \"0\": must be a number above 0, at most 3600"},
        ErrorCase{"TimeScaleNotANumber",
                  {"--time-scale", "nan", "h"},
                  {},
                  "--time-scale \"nan\": must be a number above 0, at most 3600"},
        ErrorCase{"ThreadsZero",
                  {"--threads", "0", "h"},
                  {},
                  "--threads \"0\": must be a whole number from 1 to 256"},
        ErrorCase{"KeepAliveZero",
                  {"--keep-alive", "0", "h"},
                  {},
                  "--keep-alive \"0\": must be a whole number from 1 to 65535"},
        ErrorCase{"LedgerWithoutAFile", {"--ledger=", "h"}, {}, "--ledger \"\": must name a file"},
        ErrorCase{"AuditUserWithoutAudit",
                  {"--audit-username", "r", "h"},
                  {},
                  "--audit-username needs --audit"},
        ErrorCase{"AuditPasswordWithoutAUser",
                  {"--audit", "--audit-password-file", "p.txt", "h"},
                  {},
                  "--audit-password-file needs --audit-username"},
        ErrorCase{"AuditConnectionsWithoutAudit",
                  {"--audit-connections", "2", "h"},
                  {},
                  "--audit-connections needs --audit"},
        ErrorCase{"AuditConnectionsNone",
                  {"--audit", "--audit-connections", "0", "h"},
                  {},
                  "--audit-connections \"0\": must be a whole number from 1 to 256"},
        ErrorCase{"AuditGraceWithoutAUnit",
                  {"--audit", "--audit-grace", "5", "h"},
                  {},
                  "--audit-grace \"5\": must be a duration as 5s or 1m30s, at most 1000h"}),
    testsupport::caseName);

// The manual page covers every option the usage lists, the commands, the environment and the
// exit statuses; a new option without its entry fails here.
TEST(FleetManualPage, CoversEveryOptionCommandVariableAndExitStatus) {
    // PROJECT_DIR has to be defined by the build as a string, so the page is found whatever
    // directory the test runs in.
    const std::string page =
        testsupport::contentsOf(std::string(PROJECT_DIR) + "/docs/man/excute-fleet.1");
    // Stops here on an empty page, since otherwise each search below would fail for the same
    // reason.
    ASSERT_FALSE(page.empty());
    const std::regex option("--[a-z-]+");
    // Kept in a named variable because the regex iterators point into this string, and into the
    // option pattern, for as long as the loop runs.
    const std::string usage = usageText();
    std::vector<std::string> options;
    for (auto at = std::sregex_iterator(usage.begin(), usage.end(), option);
         at != std::sregex_iterator(); ++at) {
        options.push_back(at->str());
    }
    // Guards against passing with nothing checked: if the usage text or the pattern changed so
    // that few names matched, the loop below would have little to test. Repeated names count each
    // time they occur.
    ASSERT_GE(options.size(), 25u);
    // For --cert the pattern needs \-\-cert with no letter or hyphen after it, so an entry for
    // \-\-cert-dir does not count. Only the two leading hyphens are expected in escaped form; one
    // inside a name, as in first-id, has to be a plain hyphen in the page.
    for (const std::string& name : options) {
        // roff writes a hyphen that must stay one as "\-"; a longer option's name is another.
        const std::regex written(R"(\\-\\-)" + name.substr(2) + "(?![a-z-])");
        // EXPECT, so a single run names each option missing from the page.
        EXPECT_TRUE(std::regex_search(page, written)) << name;
    }
    // These are exact pieces of roff source, so changing a macro or the spacing in the page fails
    // the test even if the rendered text looks the same. The newline after entries such as .B 1
    // keeps a longer word or number from matching.
    for (const char* text :
         {".BI cut ", ".BI stall ", ".BI off ", ".BI on ", ".B stop\n", ".SH SCENARIOS",
          ".B EXCUTE_FLEET_PASSWORD\n", ".B EXCUTE_FLEET_AUDIT_PASSWORD\n",
          ".B EXCUTE_FLEET_TOKEN\n", ".B JOB_COMPLETION_INDEX\n", ".B all_proxy\n",
          ".BR NO_PROXY \", \" no_proxy\n", ".SH EXIT STATUS", ".B 0\n", ".B 1\n", ".B 2\n"}) {
        EXPECT_NE(page.find(text), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace fleet
