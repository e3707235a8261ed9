// The fleet beyond one process: the image's files running four shards of one fleet as an
// Indexed Job's pods would, the image itself, the Kubernetes manifests as kustomize renders
// them, and the pads' connections bound to several source addresses in turn.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>

#include "model/device_ids.h"
#include "pad/reports.h"
#include "model/scenario.h"
#include "support/fleet_process.h"
#include "support/mosquitto.h"
#include "support/temporary_directory.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::MosquittoBroker;
using testsupport::Process;
using testsupport::ProcessOptions;
using testsupport::runProcess;
using testsupport::Subscriber;

constexpr auto kBound = testsupport::kFleetBound;
constexpr std::uint64_t kFirstId = 0x02B7E4610000;
const std::filesystem::path kProject = PROJECT_DIR;
const std::filesystem::path kBuild = BUILD_DIR;

std::string onlineLine(std::uint32_t pad) {
    return pad::onlineTopic(fleet::deviceIdText(kFirstId + pad)) + " " + pad::onlineReportJson();
}

// The image's file system, gathered as the image build gathers it.
std::filesystem::path collectRootfs(const std::filesystem::path& into) {
    const auto root = into / "rootfs";
    const auto collected = runProcess(
        {(kProject / "deploy/collect-rootfs.sh").string(), kBuild.string(), root.string()}, {},
        kBound);
    EXPECT_EQ(collected.exit.code, 0) << collected.out << collected.err;
    return root;
}

TEST(ScaleOut, FourShardsFromTheImagesFilesBringEveryPadOnlineExactlyOnce) {
    testsupport::TemporaryDirectory directory("fleet-scale");
    const auto root = collectRootfs(directory.path());
    // The two programs, the user they run as, and nothing to start a shell with.
    EXPECT_TRUE(std::filesystem::exists(root / "usr/bin/excute"));
    EXPECT_TRUE(std::filesystem::exists(root / "usr/bin/excute-fleet"));
    EXPECT_TRUE(std::filesystem::exists(root / "usr/lib/ssl/cert.pem"));  // for --tls
    EXPECT_FALSE(std::filesystem::exists(root / "bin/sh"));
    EXPECT_FALSE(std::filesystem::exists(root / "usr/bin/sh"));
    MosquittoBroker broker;
    Subscriber online(broker.address(), "Pelmar/Kimbral/+/online");
    constexpr int kShards = 4;
    constexpr int kPadsPerShard = 50;
    // Each shard as its pod runs it: the image's program with the image's libraries only,
    // its index from the environment as Kubernetes sets it.
    std::vector<std::unique_ptr<Process>> shards;
    for (int index = 0; index < kShards; ++index) {
        ProcessOptions options;
        options.environment = {"JOB_COMPLETION_INDEX=" + std::to_string(index)};
        options.stdinPipe = true;
        shards.push_back(std::make_unique<Process>(
            std::vector<std::string>{(root / "lib64/ld-linux-x86-64.so.2").string(),
                                     "--library-path", (root / "lib/x86_64-linux-gnu").string(),
                                     (root / "usr/bin/excute-fleet").string(), "--shards",
                                     std::to_string(kShards), "--pads-per-shard",
                                     std::to_string(kPadsPerShard), broker.address()},
            options));
    }
    constexpr int kPads = kShards * kPadsPerShard;
    ASSERT_TRUE(online.waitForLines(kPads, kBound)) << shards[0]->stderrText();
    std::multiset<std::string> expected;
    for (std::uint32_t pad = 0; pad < kPads; ++pad) expected.insert(onlineLine(pad));
    // None twice, none missing, and no more after a while of the shards running on.
    for (auto& shard : shards) {
        const auto summary = testsupport::stopAndSummarize(*shard);
        EXPECT_EQ(summary.rfind("pads: " + std::to_string(kPadsPerShard) + "\n", 0), 0u) << summary;
    }
    const auto lines = online.lines();
    EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()), expected);
}

TEST(ScaleOut, TheImageIsBuiltFromHostBinariesWithItsEntryPointAndUser) {
    const auto built = runProcess({(kProject / "deploy/build-image.sh").string(), "--prebuilt",
                                   kBuild.string(), "localhost/excute-fleet:test"},
                                  {}, 10min);
    ASSERT_EQ(built.exit.code, 0) << built.out << built.err;
    const auto inspected =
        runProcess({"podman", "image", "inspect", "localhost/excute-fleet:test"}, {}, kBound);
    ASSERT_EQ(inspected.exit.code, 0) << inspected.err;
    const json image = json::parse(inspected.out).at(0);
    EXPECT_EQ(image["Config"]["Entrypoint"], json({"/usr/bin/excute-fleet"}));
    EXPECT_EQ(image["Config"]["User"], "65532:65532");
    const auto size = image["Size"].get<std::uint64_t>();
    EXPECT_GT(size, 1'000'000u);
    EXPECT_LT(size, 100'000'000u);
    runProcess({"podman", "image", "rm", "localhost/excute-fleet:test"}, {}, kBound);
}

// The rendered manifests as JSON documents.
std::vector<json> renderKustomization() {
    const auto rendered =
        runProcess({"kubectl", "kustomize", (kProject / "deploy/kubernetes").string()}, {}, kBound);
    EXPECT_EQ(rendered.exit.code, 0) << rendered.err;
    ProcessOptions yaml;
    yaml.stdinData = rendered.out;
    const auto converted = runProcess(
        {"python3", "-c",
         "import json, sys, yaml; print(json.dumps(list(yaml.safe_load_all(sys.stdin))))"},
        yaml, kBound);
    EXPECT_EQ(converted.exit.code, 0) << converted.err;
    return json::parse(converted.out).get<std::vector<json>>();
}

const json& find(const std::vector<json>& documents, const std::string& kind,
                 const std::string& namePrefix) {
    for (const auto& document : documents) {
        if (document["kind"] == kind &&
            document["metadata"]["name"].get<std::string>().rfind(namePrefix, 0) == 0) {
            return document;
        }
    }
    ADD_FAILURE() << "no " << kind << " " << namePrefix;
    static const json none = json::object();
    return none;
}

// "64Mi" in bytes.
std::uint64_t quantity(const std::string& text) {
    static const std::map<std::string, std::uint64_t> kUnits{
        {"Ki", 1ull << 10}, {"Mi", 1ull << 20}, {"Gi", 1ull << 30}};
    const auto unit = text.find_first_not_of("0123456789");
    return std::stoull(text.substr(0, unit)) * kUnits.at(text.substr(unit));
}

TEST(ScaleOut, TheKustomizationRendersAnIndexedJobOfEveryShard) {
    const auto documents = renderKustomization();
    const json& settings = find(documents, "ConfigMap", "excute-fleet-settings")["data"];
    const json& job = find(documents, "Job", "excute-fleet");
    const auto shards =
        static_cast<std::uint32_t>(std::stoul(settings["SHARDS"].get<std::string>()));
    const auto perShard =
        static_cast<std::uint32_t>(std::stoul(settings["PADS_PER_SHARD"].get<std::string>()));
    EXPECT_EQ(job["spec"]["completionMode"], "Indexed");
    EXPECT_EQ(job["spec"]["completions"], shards);
    EXPECT_EQ(job["spec"]["parallelism"], shards);

    const json& pod = job["spec"]["template"]["spec"];
    const json& container = pod["containers"][0];
    EXPECT_EQ(container["args"],
              json({"--shards", "$(SHARDS)", "--pads-per-shard", "$(PADS_PER_SHARD)", "--port",
                    "$(BROKER_PORT)", "--scenario", "/etc/excute-fleet/fleet.scenario", "--http",
                    "0.0.0.0:9400", "$(BROKER_HOST)"}));
    EXPECT_EQ(container["envFrom"][0]["configMapRef"]["name"],
              find(documents, "ConfigMap", "excute-fleet-settings")["metadata"]["name"]);
    // The metrics port listens beyond loopback: the token comes from a secret.
    EXPECT_EQ(container["env"][0]["name"], "EXCUTE_FLEET_TOKEN");
    EXPECT_TRUE(container["env"][0]["valueFrom"].contains("secretKeyRef"));
    EXPECT_EQ(container["ports"][0], json({{"name", "metrics"}, {"containerPort", 9400}}));
    EXPECT_EQ(job["spec"]["template"]["metadata"]["annotations"]["prometheus.io/port"], "9400");
    // The fleet's stop takes up to 5 s for acknowledgements, then the disconnects.
    EXPECT_GE(pod["terminationGracePeriodSeconds"].get<int>(), 15);
    EXPECT_EQ(pod["restartPolicy"], "Never");
    EXPECT_EQ(pod["securityContext"]["runAsNonRoot"], true);
    // At least the measured 3.9 KiB a pad, and room above it.
    const auto request = quantity(container["resources"]["requests"]["memory"]);
    const auto limit = quantity(container["resources"]["limits"]["memory"]);
    EXPECT_GE(request, perShard * 4u * 1024u);
    EXPECT_GT(limit, request);
    EXPECT_TRUE(container["resources"]["requests"].contains("cpu"));

    // The scenario every shard mounts is one the fleet takes.
    EXPECT_EQ(container["volumeMounts"][0]["mountPath"], "/etc/excute-fleet");
    const json& scenario = find(documents, "ConfigMap", "excute-fleet-scenario");
    EXPECT_EQ(pod["volumes"][0]["configMap"]["name"], scenario["metadata"]["name"]);
    const auto parsed = fleet::parseScenario(
        "fleet.scenario", scenario["data"]["fleet.scenario"].get<std::string>(), shards * perShard);
    if (const auto* error = std::get_if<fleet::ScenarioError>(&parsed))
        ADD_FAILURE() << error->text;
}

TEST(ScaleOut, SourceAddressesCarryThePadsConnectionsInTurn) {
    MosquittoBroker broker;
    const std::vector<std::string> sources{"127.0.0.201", "127.0.0.202", "127.0.0.203",
                                           "127.0.0.204"};
    Subscriber online(broker.address(), "Pelmar/Kimbral/+/online");
    auto fleet = testsupport::startFleet(
        broker.address(), {"--pads", "12", "--source",
                           sources[0] + "," + sources[1] + "," + sources[2] + "," + sources[3]});
    ASSERT_TRUE(online.waitForLines(12, kBound)) << fleet->stderrText();
    testsupport::stopAndSummarize(*fleet);
    // mosquitto logs each connection's source and client id.
    const std::string log = broker.log();
    const std::regex connected(R"(New client connected from ([0-9.]+):[0-9]+ as (\S+) )");
    std::map<std::string, std::string> sourceOf;
    for (std::sregex_iterator each(log.begin(), log.end(), connected), end; each != end; ++each) {
        sourceOf[(*each)[2]] = (*each)[1];
    }
    for (std::uint32_t pad = 0; pad < 12; ++pad) {
        const std::string client =
            std::string(pad::kClientIdPrefix) + fleet::deviceIdText(kFirstId + pad);
        EXPECT_EQ(sourceOf[client], sources[pad % sources.size()]) << client << "\n" << log;
    }
}

TEST(ScaleOut, ASourceAddressThatCannotBeBoundEndsTheRunBeforeAnythingConnects) {
    auto fleet = testsupport::startFleet("127.0.0.1", {"--source", "192.0.2.1"});
    const auto exit = fleet->waitForExit(kBound);
    EXPECT_EQ(exit.code, 2);
    EXPECT_NE(fleet->stderrText().find("--source 192.0.2.1: cannot bind to it: "),
              std::string::npos)
        << fleet->stderrText();
}

}  // namespace
