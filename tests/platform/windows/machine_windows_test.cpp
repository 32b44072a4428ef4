// Machine probes, DLL loading and keep-awake on Windows.

#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include "platform/machine.h"
#include "platform/windows/machine_windows.h"
#include "platform/power.h"
#include "platform/process.h"
#include "platform/windows/text_windows.h"

using namespace tarnix;
using platform::windows::osReleaseFromRegistryValues;

// A build of 22000 or above turns "Windows 10" into "Windows 11", while 21999 stays 10.
// Surrounding spaces are trimmed. version is the display version followed by "(build N)", or only
// "(build N)" when the display version is empty. kernel is build, '.', then UBR, with 0 for a
// missing UBR. A build that is not a number, like "22631x", is kept as given and causes no rename.
// An empty name becomes "Windows".
TEST(WindowsMachine, OsReleaseFromRegistryValues) {
  struct Case {
    std::string name, build, displayVersion;
    std::optional<std::uint32_t> ubr;
    std::string expectedName, expectedVersion, expectedKernel;
  } cases[] = {
      {"Windows 10 Pro", "22631", "23H2", 3007, "Windows 11 Pro", "23H2 (build 22631)", "22631.3007"},
      {"Windows 10 Pro", "19045", "22H2", 4291, "Windows 10 Pro", "22H2 (build 19045)", "19045.4291"},
      {"Windows 10 Enterprise", "22000", "", std::nullopt, "Windows 11 Enterprise", "(build 22000)", "22000.0"},
      {"Windows 10 Home", "21999", "", 1, "Windows 10 Home", "(build 21999)", "21999.1"},
      {"Windows Server 2022 Datacenter", "20348", "21H2", 2, "Windows Server 2022 Datacenter", "21H2 (build 20348)",
       "20348.2"},
      {"  Windows 10 Pro ", " 22631 ", " 23H2 ", 1, "Windows 11 Pro", "23H2 (build 22631)", "22631.1"},
      {"Windows 10 Pro", "22631x", "", 0, "Windows 10 Pro", "(build 22631x)", "22631x.0"},
      {"", "", "", std::nullopt, "Windows", "(build )", ".0"},
  };
  for (const auto& c : cases) {
    auto r = osReleaseFromRegistryValues(c.name, c.build, c.displayVersion, c.ubr);
    EXPECT_EQ(r.name, c.expectedName) << c.name << " " << c.build;
    EXPECT_EQ(r.version, c.expectedVersion) << c.name << " " << c.build;
    EXPECT_EQ(r.kernel, c.expectedKernel) << c.name << " " << c.build;
  }
}

// Values depend on the machine, so only loose bounds are checked. There must be at least one
// thread, cores may not exceed threads, memory must be above 64 MiB (64 << 20 = 67108864 bytes),
// and available memory may not exceed the total.
TEST(WindowsMachine, ProbesReturnSaneValues) {
  auto os = platform::readOsRelease();
  EXPECT_FALSE(os.name.empty());
  EXPECT_NE(os.version.find("(build "), std::string::npos) << os.version;
  EXPECT_NE(platform::hostName(), "");

  auto cpu = platform::readCpuDescription();
  EXPECT_GE(cpu.threads, 1);
  EXPECT_LE(cpu.cores, cpu.threads);
  if (cpu.cores == 0) {
    GTEST_SKIP() << "GetLogicalProcessorInformationEx gives no processor cores here (wine)";
  }
  EXPECT_GE(cpu.cores, 1);

  auto memory = platform::readMemoryBytes();
  EXPECT_GT(memory.total, 64ull << 20);
  EXPECT_LE(memory.available, memory.total);
}

// The volatile sum keeps the busy loop from being optimised away, and the loop plus the sleep give
// both counters time to move. Neither may go backwards.
TEST(WindowsMachine, ProcessorTicksGrow) {
  auto first = platform::readCpuTicks();
  ASSERT_GT(first.total, 0u);
  EXPECT_LE(first.busy, first.total);
  volatile std::uint64_t spin = 0;
  for (int i = 0; i < 50000000; ++i) spin = spin + static_cast<std::uint64_t>(i);
  Sleep(50);
  auto second = platform::readCpuTicks();
  EXPECT_GE(second.total, first.total);
  EXPECT_GE(second.busy, first.busy);
}

// The names are tried in order and the first that loads is kept. name() is that entry as given,
// and empty when none loads. symbol gives null both then and for an unknown entry point.
TEST(WindowsMachine, DynamicLibrary) {
  platform::DynamicLibrary missing({"tarnix-no-such.dll", "C:\\no\\such\\nvml.dll"});
  EXPECT_FALSE(missing.loaded());
  EXPECT_EQ(missing.name(), "");
  EXPECT_EQ(missing.symbol("nvmlInit_v2"), nullptr);

  platform::DynamicLibrary kernel({"tarnix-no-such.dll", "kernel32.dll"});
  ASSERT_TRUE(kernel.loaded());
  EXPECT_EQ(kernel.name(), "kernel32.dll");
  EXPECT_NE(kernel.symbol("GetTickCount64"), nullptr);
  EXPECT_EQ(kernel.symbol("NoSuchEntryPoint"), nullptr);

  EXPECT_EQ(platform::nvmlLibraryNames(),
            (std::vector<std::string>{"nvml.dll", "C:\\Program Files\\NVIDIA Corporation\\NVSMI\\nvml.dll"}));
  EXPECT_EQ(platform::vulkanLibraryNames(), (std::vector<std::string>{"vulkan-1.dll"}));
  // Neither is here under wine without drivers; loading them must simply fail.
  platform::DynamicLibrary nvml(platform::nvmlLibraryNames());
  // If a driver is installed after all, the library must export nvmlInit_v2.
  if (nvml.loaded()) {
    EXPECT_NE(nvml.symbol("nvmlInit_v2"), nullptr);
  }
}

// The query runs PowerShell with the script as the fourth argument. The script's start and its
// final JSON step are checked as plain text.
TEST(WindowsMachine, DisplayAdapterQuery) {
  auto command = platform::adapterListCommand();
  EXPECT_EQ(command.format, platform::AdapterListFormat::WindowsDisplayAdapters);
  EXPECT_EQ(command.program, "powershell");
  ASSERT_EQ(command.args.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(command.args.begin(), command.args.begin() + 3),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"}));
  const std::string& script = command.args[3];
  EXPECT_EQ(script.rfind("$m=@{}; Get-ItemProperty 'HKLM:\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-", 0), 0u)
      << script;
  EXPECT_NE(script.find("@{n='VRAM';e={$m[$_.Name]}} | ConvertTo-Json -Compress"), std::string::npos) << script;

  // PowerShell receives the script unchanged: quoting and the way Windows splits command lines.
  std::string line = "powershell.exe";
  // Each argument is quoted with quoteArgument, and CommandLineToArgvW must split the line back
  // into five parts, the program name first, with the script intact as the last.
  for (const auto& argument : command.args) line += " " + platform::quoteArgument(argument);
  int count = 0;
  LPWSTR* parts = CommandLineToArgvW(platform::windows::widen(line).c_str(), &count);
  ASSERT_NE(parts, nullptr);
  ASSERT_EQ(count, 5);
  EXPECT_EQ(platform::windows::narrow(parts[4], wcslen(parts[4])), script);
  LocalFree(parts);

  // Running the query is optional: the test skips when there is no PowerShell or when it prints
  // nothing. Otherwise the first character after whitespace must be '[' or '{', the JSON for a
  // list or for a single adapter.
  auto out = platform::captureCommand(command.program, command.args, 60);
  if (!out) GTEST_SKIP() << "there is no PowerShell here";
  EXPECT_NE(out->exitStatus, -1) << "PowerShell did not end within the time limit";
  auto first = out->output.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) GTEST_SKIP() << "PowerShell printed nothing (wine's stand-in does not run scripts)";
  EXPECT_TRUE(out->output[first] == '[' || out->output[first] == '{') << out->output;
}

// The bound is one year, 31536000 seconds, far above any real difference during a test.
TEST(WindowsPower, SuspendedSecondsAreSane) {
  // No sleep is possible under test: the two clocks agree to within a second or two.
  EXPECT_LT(platform::suspendedSeconds(), 365ull * 24 * 3600);
}

// take returns "on" while the request is held. Any other status must be the refusal text, and then
// the test skips. Two releases in a row must both return, and a later take must get "on" again.
TEST(WindowsPower, SleepInhibitorTakesAndReleases) {
  auto hold = platform::makeSleepInhibitor("Tarnix worker: ready to run tasks (Worker settings: Keep this machine awake)");
  std::string status = hold->take();
  if (status != "on") {
    EXPECT_EQ(status, "unavailable: Windows refused to keep the machine awake");
    GTEST_SKIP() << "this system refuses the keep-awake request: " << status;
  }
  EXPECT_EQ(hold->take(), "on");  // taking again keeps it
  hold->release();
  hold->release();  // nothing left to give up
  EXPECT_EQ(hold->take(), "on");
}
