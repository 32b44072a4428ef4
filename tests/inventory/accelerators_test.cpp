/*
 * Tests the accelerator inventory: each vendor-tool parser against recorded outputs and against
 * malformed input, PCI bus normalisation and vendor ids, and the two merge passes. In those
 * passes, mergeAdapters folds adapter listings into the vendor-tool lists, then mergeVulkan
 * attaches Vulkan devices to the result. It also covers the conversion of Vulkan device facts, the
 * JSON record, the dynamic-library loader, and detectAccelerators run against fake tools. The
 * helpers device and vulkanDevice build small AcceleratorInfo values whose model text shows which
 * side of a merge a field came from. Detection tests skip when a real Vulkan device is present,
 * since it would join the merged list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_tools.h"
#include "inventory/accelerators.h"
#include "inventory/nvml.h"
#include "platform/machine.h"

namespace tarnix {
namespace {

// Recorded outputs of the vendor tools.
const char* kNvidiaSmi =
    "0, NVIDIA GeForce RTX 4090, 24564, GPU-11111111-2222-3333-4444-555555555555, 550.54.14, 00000000:01:00.0\n"
    "1, NVIDIA RTX A4000, 16376, GPU-aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee, 550.54.14, 00000000:21:00.0\r\n";

const char* kRocmSmi = R"js({
  "card1": {"Card series": "Radeon RX 7900 XTX", "Card model": "0x744c", "Card vendor": "Advanced Micro Devices, Inc. [AMD/ATI]",
            "VRAM Total Memory (B)": "25753026560", "Unique ID": "0x9f1b2c3d4e5f6071", "PCI Bus": "0000:43:00.0"},
  "card0": {"Card Series": "AMD Instinct MI210", "VRAM Total Memory (B)": 68702699520, "Unique ID": "0x1234", "PCI Bus": "0000:03:00.0"},
  "system": {"Driver version": "6.7.0"}
})js";

const char* kXpuSmi = R"js({"device_list": [
  {"device_id": 0, "device_name": "Intel(R) Data Center GPU Max 1550", "device_type": "GPU",
   "uuid": "00000000-0000-0000-0000-000000000001", "pci_bdf_address": "0000:29:00.0",
   "memory_physical_size_byte": "137438953472", "driver_version": "1.3.27642"},
  {"device_id": "1", "pci_bdf_address": "0000:9a:00.0", "memory_physical_size_byte": -5}
]})js";

const char* kNpuSmi =
    "+------------------------------------------------------------------------------------------------+\n"
    "| npu-smi 23.0.rc3                 Version: 23.0.rc3                                             |\n"
    "+---------------------------+---------------+----------------------------------------------------+\n"
    "| NPU   Name                | Health        | Power(W)    Temp(C)           Hugepages-Usage(page)|\n"
    "| Chip                      | Bus-Id        | AICore(%)   Memory-Usage(MB)  HBM-Usage(MB)        |\n"
    "+===========================+===============+====================================================+\n"
    "| 0     910B3               | OK            | 93.1        38                0    / 0             |\n"
    "| 0                         | 0000:C1:00.0  | 0           0    / 0          3161 / 65536         |\n"
    "+===========================+===============+====================================================+\n"
    "| 1     910B3               | Warning       | 91.0        40                0    / 0             |\n"
    "| 0                         | 0000:01:00.0  | 0           0    / 0          3160 / 32768         |\n"
    "+===========================+===============+====================================================+\n"
    "| 2     310P                | Unknown       | 10          30                0    / 0             |\n";

const char* kTtSmi = R"js({
  "time": "2024-05-01T10:00:00",
  "host_info": {"OS": "Linux", "Driver": "TT-KMD 1.29"},
  "device_info": [
    {"board_info": {"bus_id": "0000:07:00.0", "board_type": "n300 L", "board_id": "0100014511712345"}},
    {"board_info": {"bus_id": "0000:08:00.0", "board_type": "p150a", "board_id": "0200000000000001"}},
    {"telemetry": {}},
    {"board_info": {"bus_id": "0000:09:00.0", "board_type": "", "board_id": 77}}
  ]
})js";

const char* kLspci =
    "0000:00:02.0 \"VGA compatible controller [0300]\" \"Intel Corporation [8086]\" \"Alder Lake-P GT2 [Iris Xe Graphics] [46a6]\" -r0c \"Lenovo [17aa]\" \"Device [22e4]\"\n"
    "0000:00:1f.6 \"Ethernet controller [0200]\" \"Intel Corporation [8086]\" \"Ethernet Connection [15fb]\" -r20 \"Lenovo [17aa]\" \"Device [22e4]\"\n"
    "0000:01:00.0 \"3D controller [0302]\" \"NVIDIA Corporation [10de]\" \"GA107M [GeForce RTX 3050 Mobile] [25a2]\" -ra1 \"Lenovo [17aa]\" \"Device [22e4]\"\n"
    "0000:03:00.0 \"VGA compatible controller [0300]\" \"Advanced Micro Devices, Inc. [AMD/ATI] [1002]\" \"Navi 21 [Radeon RX 6800/6800 XT / 6900 XT] [73bf]\" -rc1 \"\" \"\"\n"
    "0000:04:00.0 \"Processing accelerators [1200]\" \"Tenstorrent Inc. [1e52]\" \"Wormhole [401e]\" \"\" \"\"\n"
    "0000:05:00.0 \"Processing accelerators [1200]\" \"Tenstorrent Inc. [1e52]\" \"Device [1234]\"\n"
    "0000:06:00.0 \"VGA compatible controller [0300]\" \"ASPEED Technology, Inc. [1a03]\" \"ASPEED Graphics Family [2000]\"\n"
    "0000:0b:00.0 \"Co-processor [0b40]\" \"Intel Corporation [8086]\" \"DH895XCC Series QAT [0435]\"\n"
    "0000:0c:00.0 \"Processing accelerators [1200]\" \"Huawei Technologies Co., Ltd. [19e5]\" \"Ascend 910 [d801]\"\n"
    "0000:09:00.0 \"VGA compatible controller\" \"NVIDIA Corporation\" \"Device\"\n"
    "0000:0a:00.0 \"VGA compatible controller [0300]\" \"NVIDIA Corpor\n";

// The Windows display-adapter query as ConvertTo-Json -Compress prints it.
const char* kWindowsAdapters =
    R"js([{"Name":"NVIDIA GeForce RTX 4090","AdapterRAM":4293918720,"DriverVersion":"32.0.15.5585",)js"
    R"js("PNPDeviceID":"PCI\\VEN_10DE&DEV_2684&SUBSYS_16F110DE&REV_A1\\4&2A4F5C8A&0&0008","VRAM":25757220864},)js"
    R"js({"Name":"AMD Radeon(TM) Graphics","AdapterRAM":536870912,"DriverVersion":"31.0.21912.14",)js"
    R"js("PNPDeviceID":"PCI\\VEN_1002&DEV_164E&SUBSYS_88771043&REV_C7\\4&1B0B4A0F&0&0041","VRAM":null},)js"
    R"js({"Name":"Microsoft Basic Display Adapter","AdapterRAM":null,"DriverVersion":"10.0.22621.1",)js"
    R"js("PNPDeviceID":"ROOT\\BASICDISPLAY\\0000","VRAM":null},)js"
    R"js({"Name":"Intel(R) Arc(TM) A770","AdapterRAM":-1,"DriverVersion":"31.0.101.5333",)js"
    R"js("PNPDeviceID":"PCI\\VEN_XYZW&VEN_8086&DEV_56A0","VRAM":"17045651456"},)js"
    R"js({"Name":"Parsec Virtual Display Adapter","PNPDeviceID":"ROOT\\VEN_1AB8\\0000"},)js"
    R"js({"Name":"Small","AdapterRAM":1048575,"PNPDeviceID":"PCI\\ven_10de&VEN_10de&DEV_0001","VRAM":0},)js"
    R"js(7,"text"])js";

// The model "<vendor> card <index>" lets merge tests see whether this side's model survived. kind,
// runtime and vulkan_index stay at their defaults.
AcceleratorInfo device(const std::string& vendor, const std::string& source, int index, const std::string& bus = "") {
  AcceleratorInfo a;
  a.vendor = vendor;
  a.source = source;
  a.index = index;
  a.model = vendor + " card " + std::to_string(index);
  a.pci_bus = bus;
  return a;
}

AcceleratorInfo vulkanDevice(const std::string& vendor, int vulkanIndex, const std::string& kind,
                             std::uint64_t memory, const std::string& bus = "") {
  // The Vulkan index also serves as the vendor index. The model "<vendor> vulkan <n>" and the
  // fixed runtime "Vulkan 1.3" mark fields taken from the Vulkan side.
  AcceleratorInfo a = device(vendor, "vulkan", vulkanIndex, bus);
  a.model = vendor + " vulkan " + std::to_string(vulkanIndex);
  a.kind = kind;
  a.memory_mb = memory;
  a.runtime = "Vulkan 1.3";
  a.vulkan_index = vulkanIndex;
  return a;
}

TEST(PciBus, Normalisation) {
  // The rules the cases show: a missing domain becomes "0000:", an eight-digit domain of zeros
  // shrinks to four, whitespace is trimmed and hex is lowered. Other shapes (three or nine domain
  // digits, the "PCI:" form, function 8) pass through unchanged apart from lower case.
  const std::pair<const char*, const char*> cases[] = {
      {"0000:01:00.0", "0000:01:00.0"},       {"01:00.0", "0000:01:00.0"},
      {"00000000:01:00.0", "0000:01:00.0"},   {" 0000:C1:00.0 \n", "0000:c1:00.0"},
      {"PCI:1:0:0", "pci:1:0:0"},             {"0001:af:1f.7", "0001:af:1f.7"},
      {"0000:01:00.8", "0000:01:00.8"},       {"000:01:00.0", "000:01:00.0"},
      {"", ""},                               {"123456789:01:00.0", "123456789:01:00.0"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalizePciBus(in), out) << in;
  // Very long input comes back at full length: nothing is cut off.
  EXPECT_EQ(normalizePciBus(std::string(100000, 'a')).size(), 100000u);
}

TEST(PciBus, VendorIds) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0x10DE, "nvidia"}, {0x1002, "amd"}, {0x8086, "intel"}, {0x19E5, "huawei"},
      {0x1E52, "tenstorrent"}, {0x106B, "apple"}, {0x1A03, ""}, {0, ""}};
  // Ids without a mapping (0x1A03, 0) give "", the unknown vendor. The listing parsers drop such
  // rows.
  for (const auto& [id, vendor] : cases) EXPECT_EQ(vendorFromPciId(id), vendor) << id;
}

TEST(VendorTools, NvidiaSmiCsv) {
  // The second recorded row ends in CR LF, yet its bus is read cleanly. The eight-digit domain is
  // shortened as normalizePciBus does.
  auto list = parseNvidiaSmi(kNvidiaSmi);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].index, 0);
  EXPECT_EQ(list[0].model, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(list[0].memory_mb, 24564u);
  EXPECT_EQ(list[0].uuid, "GPU-11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(list[0].driver, "550.54.14");
  EXPECT_EQ(list[0].pci_bus, "0000:01:00.0");
  EXPECT_EQ(list[0].runtime, "CUDA");
  EXPECT_EQ(list[0].source, "nvidia-smi");
  EXPECT_EQ(list[1].pci_bus, "0000:21:00.0");

  // Short lines skipped, unreadable numbers, an empty model dropped.
  auto odd = parseNvidiaSmi("x, Tesla T4, [N/A]\n2, , 100\nonly,two\n5, A100, -3, u\n");
  // Traced: the first line has three fields. Its unreadable index "x" becomes the count so far
  // (0), "[N/A]" memory becomes 0 and, with no fourth field, uuid is empty. "2, , 100" is dropped
  // for its empty model, and "only,two" is too short. In the last line the negative memory -3 is
  // read as 0.
  ASSERT_EQ(odd.size(), 2u);
  EXPECT_EQ(odd[0].index, 0);  // the count so far
  EXPECT_EQ(odd[0].memory_mb, 0u);
  EXPECT_EQ(odd[0].uuid, "");
  EXPECT_EQ(odd[1].index, 5);
  EXPECT_EQ(odd[1].memory_mb, 0u);
  EXPECT_EQ(odd[1].uuid, "u");
}

TEST(VendorTools, RocmSmiJson) {
  auto list = parseRocmSmi(kRocmSmi);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].index, 0);
  EXPECT_EQ(list[0].model, "AMD Instinct MI210");
  // 68702699520 bytes / 1048576 = 65520 MiB. Memory is read whether it is a JSON number or a
  // quoted string, and both spellings of the series key are accepted. card0 is listed first
  // although it comes second in the text.
  EXPECT_EQ(list[0].memory_mb, 65520u);
  EXPECT_EQ(list[0].uuid, "0x1234");
  EXPECT_EQ(list[0].driver, "6.7.0");
  EXPECT_EQ(list[1].index, 1);
  EXPECT_EQ(list[1].model, "AMD Radeon RX 7900 XTX");
  // 25753026560 / 1048576 = 24560 MiB; the series text gets a vendor prefix for the model.
  EXPECT_EQ(list[1].memory_mb, 24560u);
  EXPECT_EQ(list[1].pci_bus, "0000:43:00.0");
  EXPECT_EQ(list[1].runtime, "ROCm");
  EXPECT_EQ(list[1].source, "rocm-smi");

  // An object under any "card" key is taken, with a generic model and its index by position. A
  // non-object value ("card7": 5) is skipped.
  auto plain = parseRocmSmi(R"js({"cardX": {"VRAM Total Memory (B)": "0"}, "card7": 5})js");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].model, "AMD GPU");
  EXPECT_EQ(plain[0].index, 0);
  EXPECT_EQ(plain[0].memory_mb, 0u);
}

TEST(VendorTools, XpuSmiJson) {
  auto list = parseXpuSmi(kXpuSmi);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].model, "Intel(R) Data Center GPU Max 1550");
  // 137438953472 / 1048576 = 131072 MiB.
  EXPECT_EQ(list[0].memory_mb, 131072u);
  EXPECT_EQ(list[0].pci_bus, "0000:29:00.0");
  EXPECT_EQ(list[0].driver, "1.3.27642");
  EXPECT_EQ(list[0].runtime, "oneAPI");
  // A device_id given as the string "1" is still read. The negative size -5 gives 0, and a missing
  // name gives the generic model.
  EXPECT_EQ(list[1].index, 1);
  EXPECT_EQ(list[1].model, "Intel GPU");
  EXPECT_EQ(list[1].memory_mb, 0u);
}

TEST(VendorTools, NpuSmiTable) {
  // Each device spans two rows: the first holds the NPU id, name and health, the second the chip,
  // bus and memory. Memory is the total after the slash in the HBM column (3161 / 65536 gives
  // 65536), and the bus is lowered. The driver comes from the header's Version. The third device
  // row, with no second row after it, is not in the list.
  auto list = parseNpuSmi(kNpuSmi);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].index, 0);
  EXPECT_EQ(list[0].model, "Ascend 910B3");
  EXPECT_EQ(list[0].driver, "23.0.rc3");
  EXPECT_EQ(list[0].pci_bus, "0000:c1:00.0");
  EXPECT_EQ(list[0].memory_mb, 65536u);
  EXPECT_EQ(list[0].runtime, "CANN");
  EXPECT_EQ(list[1].index, 1);
  EXPECT_EQ(list[1].memory_mb, 32768u);
  EXPECT_EQ(list[1].pci_bus, "0000:01:00.0");

  // A device line followed by a non-table line keeps no bus.
  auto cut = parseNpuSmi("| 3   310P3 | OK | 1 |\n+-----+\n| 0 | 0000:02:00.0 | 1 / 2 |\n");
  // The separator line ends the device, so the later bus row is not paired with it.
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].pci_bus, "");
  EXPECT_EQ(cut[0].memory_mb, 0u);
}

TEST(VendorTools, TtSmiJson) {
  auto list = parseTtSmi(kTtSmi);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].model, "Tenstorrent n300 L");
  // Memory comes from a table keyed by board type, not from the output. The driver comes from
  // host_info, and an entry without board_info is skipped. The numeric board_id 77 becomes the
  // uuid "77", and an empty board type gives the generic model.
  EXPECT_EQ(list[0].memory_mb, 12288u);
  EXPECT_EQ(list[0].uuid, "0100014511712345");
  EXPECT_EQ(list[0].driver, "TT-KMD 1.29");
  EXPECT_EQ(list[0].pci_bus, "0000:07:00.0");
  EXPECT_EQ(list[1].index, 1);
  EXPECT_EQ(list[1].memory_mb, 32768u);
  EXPECT_EQ(list[2].index, 2);
  EXPECT_EQ(list[2].model, "Tenstorrent accelerator");
  EXPECT_EQ(list[2].memory_mb, 0u);
  EXPECT_EQ(list[2].uuid, "77");

  // The lookup ignores case ("E150") and text after a space ("n150 X"). An unknown type gives 0.
  const std::pair<const char*, std::uint64_t> boards[] = {
      {"e75", 8192}, {"E150", 8192}, {"n150 X", 12288}, {"n300", 12288}, {"p100a", 28672},
      {"p150b", 32768}, {"p300c", 32768}, {"galaxy", 0}};
  for (const auto& [type, mb] : boards) {
    std::string doc = std::string(R"js({"device_info":[{"board_info":{"board_type":")js") + type + "\"}}]}";
    auto one = parseTtSmi(doc);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].memory_mb, mb) << type;
  }
}

TEST(VendorTools, PciListing) {
  // Of the eleven rows, seven are kept. Dropped are: the network-class row, the row whose vendor
  // id has no mapping, the row without bracketed ids, and the truncated last row. The model is the
  // vendor prefix plus the bracketed name in the device field, or a generic one for a bare "Device
  // [1234]". Index counts kept rows, and memory is always 0.
  auto list = parsePciListing(kLspci);
  ASSERT_EQ(list.size(), 7u);
  const struct {
    const char* vendor;
    const char* model;
    const char* bus;
  } expected[] = {
      {"intel", "Intel Iris Xe Graphics", "0000:00:02.0"},
      {"nvidia", "NVIDIA GeForce RTX 3050 Mobile", "0000:01:00.0"},
      {"amd", "Advanced Micro Devices Radeon RX 6800/6800 XT / 6900 XT", "0000:03:00.0"},
      {"tenstorrent", "Tenstorrent Wormhole", "0000:04:00.0"},
      {"tenstorrent", "Tenstorrent accelerator", "0000:05:00.0"},
      {"intel", "Intel DH895XCC Series QAT", "0000:0b:00.0"},
      {"huawei", "Huawei Technologies Co., Ltd. Ascend 910", "0000:0c:00.0"},
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].index, static_cast<int>(i));
    EXPECT_EQ(list[i].vendor, expected[i].vendor);
    EXPECT_EQ(list[i].model, expected[i].model);
    EXPECT_EQ(list[i].pci_bus, expected[i].bus);
    EXPECT_EQ(list[i].source, "pci");
    EXPECT_EQ(list[i].memory_mb, 0u);
  }
  // Device ids alone pick the family name.
  EXPECT_EQ(tenstorrentModel(0xB140), "Tenstorrent Blackhole");
  EXPECT_EQ(tenstorrentModel(0xFACA), "Tenstorrent Grayskull");
}

TEST(VendorTools, WindowsDisplayAdapters) {
  // Entries whose PNPDeviceID is not PCI-based and non-object items (7, "text") are skipped, and
  // index counts kept entries. Memory prefers VRAM over AdapterRAM: 25757220864 / 1048576 = 24564.
  // Where VRAM is null, AdapterRAM 536870912 gives 512. The VRAM string "17045651456" gives 16256.
  // 1048575 bytes is under 1 MiB and gives 0.
  auto list = parseWindowsAdapters(kWindowsAdapters);
  const struct {
    const char* vendor;
    const char* model;
    std::uint64_t memory;
    const char* driver;
  } expected[] = {
      {"nvidia", "NVIDIA GeForce RTX 4090", 24564, "32.0.15.5585"},    // the registry size, not AdapterRAM
      {"amd", "AMD Radeon(TM) Graphics", 512, "31.0.21912.14"},         // no registry size: AdapterRAM
      {"intel", "Intel(R) Arc(TM) A770", 16256, "31.0.101.5333"},       // the first VEN_ with four hex digits
      {"nvidia", "Small", 0, ""},                                       // under 1 MiB; lower-case hex digits
  };
  ASSERT_EQ(list.size(), std::size(expected));
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].index, static_cast<int>(i));
    EXPECT_EQ(list[i].vendor, expected[i].vendor);
    EXPECT_EQ(list[i].model, expected[i].model);
    EXPECT_EQ(list[i].memory_mb, expected[i].memory);
    EXPECT_EQ(list[i].driver, expected[i].driver);
    EXPECT_EQ(list[i].source, "windows");
    EXPECT_EQ(list[i].pci_bus, "");
    EXPECT_EQ(list[i].runtime, "");
    EXPECT_EQ(list[i].kind, "");
  }
  // One adapter comes as an object of its own, not a list.
  auto one = parseWindowsAdapters(R"js({"Name":"AMD Radeon RX 7600","AdapterRAM":4293918720,)js"
                                  R"js("PNPDeviceID":"PCI\\VEN_1002&DEV_7480","VRAM":8573157376})js");
  ASSERT_EQ(one.size(), 1u);
  // 8573157376 / 1048576 = 8176 MiB.
  EXPECT_EQ(one[0].memory_mb, 8176u);
  // Wine's stand-in for PowerShell prints nothing at all.
  EXPECT_TRUE(parseWindowsAdapters("").empty());
}

TEST(VendorTools, BadOutputGivesNoDevicesAndNoCrash) {
  std::string huge(5 * 1024 * 1024, 'x');
  std::string hugeLines;
  for (int i = 0; i < 20000; ++i) hugeLines += "| 0   910 | OK | 1 / 2 |\n";
  std::string nested(100000, '[');
  const std::string inputs[] = {"", "{", "{\"card0\": {\"Card series\": \"X\"", "not json", "[]", "null", "42",
                                "{\"device_list\": {}}", "{\"device_info\": 5}", nested, huge,
                                "\"|||||\"\n|\n||\n", "0000:01:00.0 \"", std::string("\0\0\0", 3)};
  // Every parser must give an empty list for each input, including 5 MiB of junk, 100000 nested
  // brackets and NUL bytes, without crashing.
  for (const auto& in : inputs) {
    EXPECT_TRUE(parseRocmSmi(in).empty());
    EXPECT_TRUE(parseXpuSmi(in).empty());
    EXPECT_TRUE(parseTtSmi(in).empty());
    EXPECT_TRUE(parseNpuSmi(in).empty());
    EXPECT_TRUE(parsePciListing(in).empty());
    EXPECT_TRUE(parseNvidiaSmi(in).empty());
    EXPECT_TRUE(parseWindowsAdapters(in).empty());
  }
  // Huge but well-formed: bounded work, every device read.
  EXPECT_EQ(parseNpuSmi(hugeLines).size(), 20000u);
  std::string longCell = "| 0   910 | OK | 1 / 2 |\n| 0 | 0000:01:00.0 | " + std::string(1000000, '1') + " |\n";
  // The overlong second row is not used for the bus; the device is still listed.
  auto list = parseNpuSmi(longCell);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].pci_bus, "");
}

TEST(Merge, VendorListsWithAdapters) {
  struct Case {
    const char* name;
    std::vector<std::vector<AcceleratorInfo>> vendorLists;
    std::vector<AcceleratorInfo> adapters;
    std::vector<std::string> expected;  // "vendor/source/vendor_index" per result device
  };
  // The rules traced by the cases: an adapter whose bus a vendor tool already reported is skipped.
  // A known vendor's adapter on another bus is added. Adapters of a vendor whose tool gave no
  // buses, and adapters without a bus whose vendor the tools know, are skipped. Adapters of a
  // vendor no tool reported are added.
  const Case cases[] = {
      {"adapter with a known bus is skipped",
       {{device("nvidia", "nvml", 0, "0000:01:00.0")}},
       {device("nvidia", "pci", 0, "0000:01:00.0"), device("intel", "pci", 1, "0000:00:02.0")},
       {"nvidia/nvml/0", "intel/pci/0"}},
      {"known vendor with buses: a different bus is another card",
       {{device("nvidia", "nvml", 0, "0000:01:00.0")}},
       {device("nvidia", "pci", 0, "0000:02:00.0")},
       {"nvidia/nvml/0", "nvidia/pci/1"}},
      {"known vendor without buses: skipped",
       {{device("nvidia", "nvidia-smi", 0)}},
       {device("nvidia", "pci", 0, "0000:02:00.0")},
       {"nvidia/nvidia-smi/0"}},
      {"two cards by NVML, adapters without bus: both skipped",
       {{device("nvidia", "nvml", 0, "0000:01:00.0"), device("nvidia", "nvml", 1, "0000:02:00.0")}},
       {device("nvidia", "windows", 0), device("nvidia", "windows", 1)},
       {"nvidia/nvml/0", "nvidia/nvml/1"}},
      {"adapter without bus of an unknown vendor is added",
       {{device("nvidia", "nvml", 0)}},
       {device("amd", "windows", 0), device("amd", "windows", 1)},
       {"nvidia/nvml/0", "amd/windows/0", "amd/windows/1"}},
      {"vendor index comes from its own tool",
       {{device("amd", "rocm-smi", 1, "0000:43:00.0"), device("amd", "rocm-smi", 3, "0000:44:00.0")}, {}},
       {},
       {"amd/rocm-smi/1", "amd/rocm-smi/3"}},
      {"nothing at all", {{}, {}}, {}, {}},
  };
  for (const auto& c : cases) {
    auto result = mergeAdapters(c.vendorLists, c.adapters);
    std::vector<std::string> got;
    for (std::size_t i = 0; i < result.size(); ++i) {
      EXPECT_EQ(result[i].index, static_cast<int>(i)) << c.name;
      // Vendor-tool devices keep their own vendor_index (rocm-smi 1 and 3). Added adapters are
      // numbered after the devices of their vendor already in the result, so the intel adapter
      // with input index 1 becomes vendor_index 0.
      got.push_back(result[i].vendor + "/" + result[i].source + "/" + std::to_string(result[i].vendor_index));
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(Merge, NvidiaWithDriverAndVulkan) {
  AcceleratorInfo card = device("nvidia", "nvml", 0, "0000:01:00.0");
  card.runtime = "CUDA 12.4";
  card.memory_mb = 24564;
  // A bus match keeps the vendor tool's source, memory and model. It appends ", Vulkan 1.3" to the
  // runtime and copies kind and vulkan_index.
  auto result = mergeVulkan(mergeAdapters({{card}}, {}),
                            {vulkanDevice("nvidia", 0, "discrete", 24000, "0000:01:00.0")});
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].source, "nvml");
  EXPECT_EQ(result[0].runtime, "CUDA 12.4, Vulkan 1.3");
  EXPECT_EQ(result[0].vulkan_index, 0);
  EXPECT_EQ(result[0].kind, "discrete");
  EXPECT_EQ(result[0].memory_mb, 24564u);  // the vendor's figure stays
  EXPECT_EQ(result[0].model, "nvidia card 0");
}

TEST(Merge, AdapterMatchedByRankTakesVulkanDetails) {
  AcceleratorInfo amd = device("amd", "windows", 0);
  amd.memory_mb = 4095;
  // With one device of the vendor on each side and no buses, the two pair by rank. Here the Vulkan
  // side's model, memory and runtime replace the adapter's, and 4095 becomes 16368.
  auto result = mergeVulkan(mergeAdapters({{}}, {amd}), {vulkanDevice("amd", 0, "discrete", 16368)});
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].model, "amd vulkan 0");
  EXPECT_EQ(result[0].memory_mb, 16368u);
  EXPECT_EQ(result[0].kind, "discrete");
  EXPECT_EQ(result[0].runtime, "Vulkan 1.3");
  EXPECT_EQ(result[0].vulkan_index, 0);
}

TEST(Merge, VulkanCases) {
  struct Case {
    const char* name;
    std::vector<AcceleratorInfo> result;
    std::vector<AcceleratorInfo> vulkan;
    std::vector<std::string> expected;  // "vendor/source/vendor_index/vulkan_index"
  };
  AcceleratorInfo withVulkanRuntime = device("nvidia", "nvml", 0, "0000:01:00.0");
  withVulkanRuntime.runtime = "CUDA 12.4, Vulkan 1.3";
  // The cases trace three things. A Vulkan device that pairs with nothing is appended, with the
  // next vendor_index. Rank pairing needs the same count of that vendor on both sides. A result
  // device already paired by bus cannot take a second Vulkan device by rank.
  const Case cases[] = {
      {"integrated GPU only through Vulkan is appended",
       {device("nvidia", "nvml", 0, "0000:01:00.0")},
       {vulkanDevice("intel", 0, "integrated", 0), vulkanDevice("nvidia", 1, "discrete", 8000, "0000:01:00.0")},
       {"nvidia/nvml/0/1", "intel/vulkan/0/0"}},
      {"unknown vendor and Apple-only Vulkan devices are dropped",
       {},
       {vulkanDevice("apple", 0, "integrated", 0), vulkanDevice("huawei", 1, "other", 0)},
       {}},
      {"rank match needs equal counts",
       {device("amd", "pci", 0), device("amd", "pci", 1)},
       {vulkanDevice("amd", 0, "discrete", 8000)},
       {"amd/pci/0/-1", "amd/pci/1/-1", "amd/vulkan/2/0"}},
      {"rank match by order within the vendor",
       {device("amd", "pci", 0), device("intel", "pci", 0), device("amd", "pci", 1)},
       {vulkanDevice("amd", 3, "discrete", 1), vulkanDevice("intel", 4, "integrated", 2),
        vulkanDevice("amd", 5, "discrete", 3)},
       {"amd/pci/0/3", "intel/pci/0/4", "amd/pci/1/5"}},
      {"a bus match is used once; the second falls back to rank",
       {device("nvidia", "nvml", 0, "0000:01:00.0"), device("nvidia", "nvml", 1, "0000:02:00.0")},
       {vulkanDevice("nvidia", 0, "discrete", 1, "0000:01:00.0"), vulkanDevice("nvidia", 1, "discrete", 1, "0000:09:00.0")},
       {"nvidia/nvml/0/0", "nvidia/nvml/1/1"}},
      {"rank target already used: kept aside",
       {device("nvidia", "nvml", 0, "0000:02:00.0")},
       {vulkanDevice("nvidia", 0, "discrete", 1, "0000:02:00.0"), vulkanDevice("nvidia", 1, "discrete", 1)},
       {"nvidia/nvml/0/0", "nvidia/vulkan/1/1"}},
      {"runtime that already names Vulkan stays",
       {withVulkanRuntime},
       {vulkanDevice("nvidia", 0, "discrete", 1, "0000:01:00.0")},
       {"nvidia/nvml/0/0"}},
  };
  for (const auto& c : cases) {
    auto result = mergeVulkan(mergeAdapters({c.result}, {}), c.vulkan);
    std::vector<std::string> got;
    for (std::size_t i = 0; i < result.size(); ++i) {
      EXPECT_EQ(result[i].index, static_cast<int>(i)) << c.name;
      got.push_back(result[i].vendor + "/" + result[i].source + "/" + std::to_string(result[i].vendor_index) + "/" +
                    std::to_string(result[i].vulkan_index));
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // Without mergeAdapters, too, a runtime that already names Vulkan is not extended.
  auto kept = mergeVulkan({withVulkanRuntime}, {vulkanDevice("nvidia", 0, "discrete", 1, "0000:01:00.0")});
  EXPECT_EQ(kept[0].runtime, "CUDA 12.4, Vulkan 1.3");
}

TEST(Vulkan, DeviceFacts) {
  VulkanDeviceFacts f;
  f.vendorId = 0x1002;
  f.deviceType = 2;
  // Vulkan packs the major version from bit 22, the minor in bits 12 to 21 and the patch below.
  // The text keeps only major.minor.
  f.apiVersion = (1u << 22) | (3u << 12) | 280;
  f.name = "AMD Radeon RX 6800";
  f.largestLocalHeapBytes = 17163091968ULL;
  f.hasPciBus = true;
  f.pciBus = 3;
  auto a = acceleratorFromVulkan(f, 2);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->runtime, "Vulkan 1.3");
  EXPECT_EQ(a->kind, "discrete");
  // 17163091968 / 1048576 = 16368 MiB; the bus number 3 gives "0000:03:00.0".
  EXPECT_EQ(a->memory_mb, 16368u);
  EXPECT_EQ(a->pci_bus, "0000:03:00.0");
  EXPECT_EQ(a->vulkan_index, 2);
  EXPECT_EQ(a->source, "vulkan");

  f.pciBus = 0;  // all zero: no bus
  EXPECT_EQ(acceleratorFromVulkan(f, 0)->pci_bus, "");
  // Device types 1, 2 and 3 map to named kinds; 0 and any value outside the known set give
  // "other".
  const std::pair<std::uint32_t, const char*> kinds[] = {{0, "other"}, {1, "integrated"}, {3, "virtual"}, {9, "other"}};
  for (const auto& [type, kind] : kinds) {
    f.deviceType = type;
    EXPECT_EQ(acceleratorFromVulkan(f, 0)->kind, kind);
  }
  f.deviceType = 4;  // a software renderer
  // Rejected facts give an empty optional, not a record.
  EXPECT_FALSE(acceleratorFromVulkan(f, 0));
  f.deviceType = 2;
  f.vendorId = 0x10005;  // Mesa's own id
  EXPECT_FALSE(acceleratorFromVulkan(f, 0));
}

TEST(Record, OptionalMembers) {
  AcceleratorInfo a = device("intel", "pci", 3);
  Json::Value r = acceleratorRecord(a);
  // These keys are always written, even when empty or zero.
  for (const char* key : {"index", "vendor", "model", "memory_mb", "vendor_index", "source"}) {
    EXPECT_TRUE(r.isMember(key)) << key;
  }
  for (const char* key : {"uuid", "driver", "runtime", "pci_bus", "kind", "vulkan_index"}) {
    // These keys are left out while empty, or while vulkan_index keeps the default value that
    // device leaves.
    EXPECT_FALSE(r.isMember(key)) << key;
  }
  a.uuid = "u";
  a.driver = "d";
  a.runtime = "r";
  a.pci_bus = "0000:00:02.0";
  a.kind = "integrated";
  a.vulkan_index = 0;
  a.memory_mb = 1ULL << 40;
  r = acceleratorRecord(a);
  // A vulkan_index of 0 is written, so absence depends on the unset value, not on zero. 2^40 MiB
  // comes back as a 64-bit number.
  EXPECT_EQ(r["vulkan_index"].asInt(), 0);
  EXPECT_EQ(r["memory_mb"].asUInt64(), 1ULL << 40);
  EXPECT_EQ(r["kind"].asString(), "integrated");
}

TEST(Libraries, AbsentLibrariesGiveNothing) {
  // Each skip guard means the checks after it run only on a machine without that library.
  if (platform::DynamicLibrary({"libvulkan.so.1"}).loaded()) GTEST_SKIP() << "a Vulkan loader is installed";
  EXPECT_TRUE(vulkanDevices().empty());
  if (platform::DynamicLibrary({"libnvidia-ml.so.1", "libnvidia-ml.so"}).loaded()) GTEST_SKIP() << "NVML is installed";
  EXPECT_FALSE(nvml().available);
  EXPECT_TRUE(nvmlDevices().empty());
  EXPECT_TRUE(readGpuUsage().empty());
  // The version number splits as thousands and tens: 12040 gives 12040 / 1000 = 12 and (12040 %
  // 1000) / 10 = 4. Zero gives the bare name.
  EXPECT_EQ(cudaRuntimeText(12040), "CUDA 12.4");
  EXPECT_EQ(cudaRuntimeText(11080), "CUDA 11.8");
  EXPECT_EQ(cudaRuntimeText(0), "CUDA");
}

TEST(Libraries, DynamicLibraryTakesTheFirstThatLoads) {
  // Names are tried in order; the first is missing, so name() reports the second.
  platform::DynamicLibrary lib({"libdoes-not-exist.so.9", "libm.so.6"});
  ASSERT_TRUE(lib.loaded());
  EXPECT_EQ(lib.name(), "libm.so.6");
  EXPECT_NE(lib.symbol("cos"), nullptr);
  EXPECT_EQ(lib.symbol("no_such_entry_point"), nullptr);
  // An object that loaded nothing still answers symbol, with null.
  platform::DynamicLibrary none({"libdoes-not-exist.so.9"});
  EXPECT_FALSE(none.loaded());
  EXPECT_EQ(none.symbol("cos"), nullptr);
}

TEST(Detection, SeveralVendorsThroughFakeTools) {
  test::FakeTools tools;
  tools.add("nvidia-smi", kNvidiaSmi);
  tools.add("rocm-smi", kRocmSmi);
  tools.add("xpu-smi", "{\"device_list\": [");  // truncated
  // The third argument is the tool's exit code.
  tools.add("npu-smi", kNpuSmi, 3);              // non-zero exit: ignored
  tools.add("tt-smi", kTtSmi);
  tools.add("lspci", kLspci);
  auto list = detectAccelerators();
  std::vector<std::string> got;
  for (const auto& a : list) got.push_back(a.vendor + "/" + a.source + "/" + a.pci_bus);
  // The vendor-tool devices come first, in tool order, then the listing rows that the tools do not
  // cover. Rows on buses already known are dropped, as are both ids that lack a vendor. The row on
  // bus 0c is kept because npu-smi's output was ignored.
  const std::vector<std::string> expected = {
      "nvidia/nvidia-smi/0000:01:00.0", "nvidia/nvidia-smi/0000:21:00.0", "amd/rocm-smi/0000:03:00.0",
      "amd/rocm-smi/0000:43:00.0",      "tenstorrent/tt-smi/0000:07:00.0", "tenstorrent/tt-smi/0000:08:00.0",
      "tenstorrent/tt-smi/0000:09:00.0", "intel/pci/0000:00:02.0",        "tenstorrent/pci/0000:04:00.0",
      "tenstorrent/pci/0000:05:00.0",   "intel/pci/0000:0b:00.0",         "huawei/pci/0000:0c:00.0"};
  // The skip comes after detection: any real Vulkan device would have been appended to the list.
  if (!vulkanDevices().empty()) GTEST_SKIP() << "a real Vulkan device takes part";
  EXPECT_EQ(got, expected);
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].index, static_cast<int>(i));
  EXPECT_EQ(list[7].vendor_index, 0);   // first Intel
  EXPECT_EQ(list[8].vendor_index, 3);   // after three tt-smi boards
  // The listing's rows are numbered after the devices of their vendor that are already in the
  // result.
  EXPECT_EQ(list[10].vendor_index, 1);  // second Intel
}

TEST(Detection, NoToolsNoDevices) {
  test::FakeTools tools;
  tools.add("lspci", "0000:00:1f.6 \"Ethernet controller [0200]\" \"Intel Corporation [8086]\" \"I219 [15fb]\"\n");
  if (!vulkanDevices().empty()) GTEST_SKIP() << "a real Vulkan device takes part";
  EXPECT_TRUE(detectAccelerators().empty());
}

TEST(Detection, HangingToolIsCut) {
  test::FakeTools tools;
  // The fake tool would sleep 30 seconds, far past the one-second limit set below.
  tools.addScript("nvidia-smi", "exec /bin/sleep 30");
  tools.add("rocm-smi", kRocmSmi);
  int saved = toolTimeLimitSeconds();
  setToolTimeLimitSeconds(1);
  auto list = detectAccelerators();
  // The saved limit is put back so that later tests run with the usual limit.
  setToolTimeLimitSeconds(saved);
  std::size_t amd = 0;
  for (const auto& a : list) amd += a.vendor == "amd";
  // The other tools' results still arrive after the hanging one is cut off.
  EXPECT_EQ(amd, 2u);
}

}  // namespace
}  // namespace tarnix
