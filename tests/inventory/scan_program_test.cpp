/*
 * Runs the built worker's scan command end to end in a temporary home, with a configuration file
 * of its own and a PATH holding only scripts the fixture writes. The JSON run checks what the scan
 * reads from those scripts, the document's hash, and that the data folder is left uncreated. The
 * text run, with no tools at all, checks the labelled report lines.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "config/json.h"
#include "inventory/inventory.h"
#include "test_support.h"

namespace tarnix {
namespace {

// The real program with an isolated home, a configuration of its own and
// only fake tools on its PATH.
class ScanProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    tools = home.path() + "/bin";
    std::filesystem::create_directories(tools);
    configPath = home.path() + "/worker.json";
    dataFolder = home.path() + "/data";
    Json::Value config;
    config["server"] = "https://127.0.0.1:9";
    config["data_folder"] = dataFolder;
    test::writeFile(configPath, toPrettyJson(config));
    // PATH holds only the fixture's bin folder, so every tool the scan finds is one written by
    // tool().
    options.env["PATH"] = tools;
    options.env["HOME"] = home.path();
    options.env["XDG_CONFIG_HOME"] = std::nullopt;
    options.timeoutSeconds = 30;
  }
  // Writes the output to name.out, plus a script that cats it and exits with exitCode, so outputs
  // with quotes or newlines need no escaping.
  void tool(const std::string& name, const std::string& output, int exitCode = 0) {
    std::string data = tools + "/" + name + ".out";
    test::writeFile(data, output);
    test::writeScript(tools + "/" + name, "#!/bin/sh\n/bin/cat '" + data + "'\nexit " + std::to_string(exitCode) + "\n");
  }
  test::ProcessOutput scan(bool json) {
    std::vector<std::string> args = {"--config", configPath, "scan"};
    if (json) args.push_back("--json");
    return test::runWorker(args, options);
  }

  test::TempDir home;
  std::string tools, configPath, dataFolder;
  test::ProcessOptions options;
};

TEST_F(ScanProgram, JsonDocumentWithFakeTools) {
  tool("nvidia-smi", "0, NVIDIA RTX A6000, 49140, GPU-5, 550.1, 00000000:65:00.0\n");
  tool("rocm-smi", "{\"card0\": {\"Card series\": \"Instinct MI100\"", 0);  // truncated
  tool("lspci", "0000:65:00.0 \"VGA compatible controller [0300]\" \"NVIDIA Corporation [10de]\" \"GA102GL [RTX A6000] [2230]\"\n");
  tool("docker", "", 127);
  tool("python3", "Python 3.12.4\n");
  auto out = scan(true);
  ASSERT_EQ(out.exitCode, 0) << out.err;
  ASSERT_FALSE(out.out.empty());
  EXPECT_EQ(out.out.back(), '\n');
  EXPECT_NE(out.out.find("\n  \"accelerators\" : "), std::string::npos);  // two-space indentation
  Json::Value doc;
  ASSERT_TRUE(parseJson(out.out, doc)) << out.out;
  EXPECT_EQ(doc["disk"]["path"].asString(), dataFolder);
  EXPECT_EQ(doc["hash"].asString(), inventoryHash(doc));
  // Only the NVIDIA card is listed: the truncated rocm-smi JSON adds nothing, and the lspci line
  // for the same bus does not add a second entry.
  ASSERT_EQ(doc["accelerators"].size(), 1u);
  EXPECT_EQ(doc["accelerators"][0]["model"].asString(), "NVIDIA RTX A6000");
  EXPECT_EQ(doc["accelerators"][0]["pci_bus"].asString(), "0000:65:00.0");
  EXPECT_TRUE(doc["docker"]["installed"].asBool());
  // A docker that exits 127 with no output still reads as installed but not running.
  EXPECT_FALSE(doc["docker"]["running"].asBool());
  EXPECT_EQ(doc["python"]["version"].asString(), "3.12.4");
  // The scan reports the data folder's path but does not create it.
  EXPECT_FALSE(std::filesystem::exists(dataFolder));
}

TEST_F(ScanProgram, TextOfAMachineWithoutTools) {
  auto out = scan(false);
  ASSERT_EQ(out.exitCode, 0) << out.err;
  EXPECT_EQ(out.out.rfind("Machine      ", 0), 0u);
  EXPECT_NE(out.out.find("\nData folder  " + dataFolder + " \xC2\xB7 "), std::string::npos);
  EXPECT_NE(out.out.find("\nPython       not found: blocks cannot run here\n"), std::string::npos);
  EXPECT_NE(out.out.find("\nDocker       not installed (only needed to run blocks in containers)\n"), std::string::npos);
  EXPECT_NE(out.out.find("\nAccelerators none found (CPU-only jobs)\n"), std::string::npos);
  EXPECT_EQ(out.out.find("To do"), std::string::npos);
  // The report ends with the inventory line: 16 lowercase hex digits and a final newline.
  EXPECT_TRUE(std::regex_search(out.out, std::regex("\nInventory    [0-9a-f]{16}\n$")));
}

}  // namespace
}  // namespace tarnix
