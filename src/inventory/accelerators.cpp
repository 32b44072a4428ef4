/*
 * Builds the machine's accelerator list from several sources: vendor libraries and command-line
 * tools, the operating system's adapter listing and the Vulkan loader. Each vendor tool runs
 * through runTool under the shared time limit. Its text goes to a parse function that turns what
 * it can read into AcceleratorInfo entries and skips the rest. detectAccelerators gathers all
 * lists, mergeAdapters adds the adapter-list devices the vendor lists do not already cover, and
 * mergeVulkan then attaches Vulkan devices to existing entries or appends them. Both merges
 * renumber index to list position, and vendor_index counts earlier devices of the same vendor.
 */
#include "inventory/accelerators.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "config/json.h"
#include "config/text.h"
#include "inventory/nvml.h"
#include "platform/machine.h"
#include "platform/process.h"

namespace tarnix {
namespace {

// Read anew for each tool run; the atomic lets setToolTimeLimitSeconds change it from another
// thread while detection runs.
std::atomic<int> toolTimeLimit{15};

// Regular expressions are only applied to lines of a sensible length: the
// library's matcher recurses per character and a huge line could exhaust the stack.
constexpr std::size_t kRegexLineLimit = 4096;

// Only position 0 is tested, because rfind starting at 0 cannot look further; an empty prefix
// gives true.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Splits at '\n' and drops one trailing '\r' per line, so CRLF output reads like LF output. A
// final newline adds no empty line, and empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// Unlike splitLines, this keeps every empty piece: "a,,b" gives three parts, "" gives one empty
// part, and a trailing separator gives a trailing empty part.
std::vector<std::string> split(const std::string& s, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = s.find(separator, start);
    if (end == std::string::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

// A whole number: optional minus sign and digits only.
std::optional<long long> wholeNumber(const std::string& text) {
  std::string t = trimSpace(text);
  std::size_t i = (!t.empty() && t[0] == '-') ? 1 : 0;
  // An empty text or a lone '-' fails. At most 18 digits stays below the long long range, so stoll
  // cannot throw.
  if (i == t.size() || t.size() - i > 18) return std::nullopt;
  for (std::size_t j = i; j < t.size(); ++j) {
    if (!std::isdigit(static_cast<unsigned char>(t[j]))) return std::nullopt;
  }
  return std::stoll(t);
}

// Bytes in a text to whole MiB; 0 unless a positive whole number.
std::uint64_t bytesTextToMb(const std::string& text) {
  std::string t = trimSpace(text);
  // At most 19 digits stays below 2^64, so stoull cannot throw. Shifting by 20 divides by 1048576,
  // so 17163091968 bytes gives 16368 MiB.
  if (t.empty() || t.size() > 19 || !std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return 0;
  }
  return std::stoull(t) >> 20;
}

// A member read as text: strings trimmed, whole numbers in decimal, anything else empty.
std::string textOf(const Json::Value& object, const char* key) {
  const Json::Value& v = jsonMember(object, key);
  if (v.isString()) return trimSpace(v.asString());
  // Non-negative integers print through asUInt64 and the others through asInt64, so both full
  // ranges keep their digits.
  if (v.isIntegral()) return v.isUInt64() ? std::to_string(v.asUInt64()) : std::to_string(v.asInt64());
  if (v.isDouble()) {
    double d = v.asDouble();
    // A double counts only when it is whole and inside ±9e18, which keeps the cast to long long in
    // range: 3.0 gives "3", and 2.5 gives empty text.
    if (d == static_cast<double>(static_cast<long long>(d)) && d > -9e18 && d < 9e18) {
      return std::to_string(static_cast<long long>(d));
    }
  }
  return {};
}

// The parsed value when it is a whole number from 0 to INT32_MAX, else fallback, which callers
// pass as the count of devices read so far.
std::int32_t indexOr(const std::string& text, std::size_t fallback) {
  auto n = wholeNumber(text);
  if (n && *n >= 0 && *n <= INT32_MAX) return static_cast<std::int32_t>(*n);
  return static_cast<std::int32_t>(fallback);
}

std::optional<platform::CapturedOutput> runTool(const std::string& program, const std::vector<std::string>& args) {
  // A failed start, a time-out or a nonzero exit all give nothing, so a broken tool only
  // contributes no devices.
  auto out = platform::captureCommand(program, args, toolTimeLimitSeconds());
  if (!out || out->exitStatus != 0) return std::nullopt;
  return out;
}

// Sources whose entries come from the operating system's adapter list; mergeVulkan lets Vulkan's
// model and memory replace theirs.
bool isOsListSource(const std::string& source) { return source == "pci" || source == "windows"; }

}  // namespace

int toolTimeLimitSeconds() { return toolTimeLimit.load(); }
// Zero and negative values become 1 second.
void setToolTimeLimitSeconds(int seconds) { toolTimeLimit.store(seconds > 0 ? seconds : 1); }

std::string normalizePciBus(const std::string& text) {
  std::string t = lower(trimSpace(text));
  // Longer text is returned lowercased and trimmed without matching, which keeps the regex work
  // small.
  if (t.size() > 32) return t;
  static const std::regex pattern("^(?:([0-9a-f]{4,8}):)?([0-9a-f]{2}):([0-9a-f]{2})\\.([0-7])$");
  std::smatch m;
  if (!std::regex_match(t, m, pattern)) return t;
  // A missing domain becomes 0000 and a longer one keeps its last four digits, so "01:00.0" and
  // "00000000:01:00.0" both give "0000:01:00.0". The merges compare buses in this form; text not
  // in that shape comes back only lowercased and trimmed.
  std::string domain = m[1].matched ? m[1].str() : "0000";
  if (domain.size() > 4) domain = domain.substr(domain.size() - 4);
  return domain + ":" + m[2].str() + ":" + m[3].str() + "." + m[4].str();
}

// Only these PCI vendor ids are known. Any other id gives empty text, and the adapter and Vulkan
// readers drop such a device.
std::string vendorFromPciId(std::uint32_t id) {
  switch (id) {
    case 0x10DE: return "nvidia";
    case 0x1002: return "amd";
    case 0x8086: return "intel";
    case 0x19E5: return "huawei";
    case 0x1E52: return "tenstorrent";
    case 0x106B: return "apple";
    default: return {};
  }
}

std::string tenstorrentModel(std::uint32_t deviceId) {
  switch (deviceId) {
    case 0x401E: return "Tenstorrent Wormhole";
    case 0xB140: return "Tenstorrent Blackhole";
    case 0xFACA: return "Tenstorrent Grayskull";
    default: return "Tenstorrent accelerator";
  }
}

// index, vendor, model, memory_mb, vendor_index and source are always written. The other members
// are written only when set, and vulkan_index only when it is 0 or more.
Json::Value acceleratorRecord(const AcceleratorInfo& a) {
  Json::Value r(Json::objectValue);
  r["index"] = a.index;
  r["vendor"] = a.vendor;
  r["model"] = a.model;
  r["memory_mb"] = Json::UInt64(a.memory_mb);
  r["vendor_index"] = a.vendor_index;
  if (!a.uuid.empty()) r["uuid"] = a.uuid;
  if (!a.driver.empty()) r["driver"] = a.driver;
  if (!a.runtime.empty()) r["runtime"] = a.runtime;
  if (!a.pci_bus.empty()) r["pci_bus"] = a.pci_bus;
  if (!a.kind.empty()) r["kind"] = a.kind;
  if (a.vulkan_index >= 0) r["vulkan_index"] = a.vulkan_index;
  r["source"] = a.source;
  return r;
}

// ---- vendor tool outputs ----

std::vector<AcceleratorInfo> parseNvidiaSmi(const std::string& text) {
  std::vector<AcceleratorInfo> list;
  // Counts every line with at least three fields, including those later dropped for an empty
  // model, so the fallback index follows the tool's row order.
  std::size_t seen = 0;
  for (const std::string& line : splitLines(text)) {
    // Fields follow the query order of nvidiaDevices: index, name, memory, uuid, driver, bus.
    // Lines with fewer than three fields are skipped.
    std::vector<std::string> fields = split(line, ',');
    if (fields.size() < 3) continue;
    for (auto& f : fields) f = trimSpace(f);
    AcceleratorInfo a;
    a.index = indexOr(fields[0], seen);
    a.model = fields[1];
    auto memory = wholeNumber(fields[2]);
    // Memory is taken as MiB, as printed. Text that is not a positive whole number gives 0.
    a.memory_mb = (memory && *memory > 0) ? static_cast<std::uint64_t>(*memory) : 0;
    if (fields.size() > 3) a.uuid = fields[3];
    if (fields.size() > 4) a.driver = fields[4];
    if (fields.size() > 5) a.pci_bus = normalizePciBus(fields[5]);
    a.runtime = "CUDA";
    a.vendor = "nvidia";
    a.source = "nvidia-smi";
    ++seen;
    if (a.model.empty()) continue;
    list.push_back(a);
  }
  return list;
}

std::vector<AcceleratorInfo> parseRocmSmi(const std::string& text) {
  std::vector<AcceleratorInfo> list;
  Json::Value doc;
  if (!parseJson(text, doc) || !doc.isObject()) return list;
  // One driver version from the "system" member is copied into every card.
  std::string driver = textOf(doc["system"], "Driver version");
  for (const std::string& name : doc.getMemberNames()) {
    // Only members whose names start with "card" are devices. "card2" gives index 2, and a suffix
    // that is not a number falls back to the count read so far.
    if (!startsWith(name, "card")) continue;
    const Json::Value& card = doc[name];
    if (!card.isObject()) continue;
    AcceleratorInfo a;
    a.index = indexOr(name.substr(4), list.size());
    // The first of these keys with non-empty text names the model.
    for (const char* key : {"Card Series", "Card series", "Device Name", "Card model"}) {
      a.model = textOf(card, key);
      if (!a.model.empty()) break;
    }
    if (a.model.empty()) a.model = "AMD GPU";
    // The prefix is checked without regard to case, so "amd x" is not prefixed a second time.
    if (!startsWith(lower(a.model), "amd")) a.model = "AMD " + a.model;
    a.memory_mb = bytesTextToMb(textOf(card, "VRAM Total Memory (B)"));
    a.uuid = textOf(card, "Unique ID");
    a.pci_bus = normalizePciBus(textOf(card, "PCI Bus"));
    a.driver = driver;
    a.runtime = "ROCm";
    a.vendor = "amd";
    a.source = "rocm-smi";
    list.push_back(a);
  }
  // Member names need not come in card-number order (by name, card10 sorts before card2), so
  // entries are sorted by index. The stable sort keeps entries with equal indexes in reading
  // order.
  std::stable_sort(list.begin(), list.end(),
                   [](const AcceleratorInfo& x, const AcceleratorInfo& y) { return x.index < y.index; });
  return list;
}

std::vector<AcceleratorInfo> parseXpuSmi(const std::string& text) {
  std::vector<AcceleratorInfo> list;
  Json::Value doc;
  if (!parseJson(text, doc) || !doc.isObject() || !doc["device_list"].isArray()) return list;
  for (const Json::Value& d : doc["device_list"]) {
    if (!d.isObject()) continue;
    AcceleratorInfo a;
    // device_id may be text or a number; the fallback is the count of entries so far.
    a.index = indexOr(textOf(d, "device_id"), list.size());
    a.model = textOf(d, "device_name");
    if (a.model.empty()) a.model = "Intel GPU";
    a.uuid = textOf(d, "uuid");
    a.pci_bus = normalizePciBus(textOf(d, "pci_bdf_address"));
    a.memory_mb = bytesTextToMb(textOf(d, "memory_physical_size_byte"));
    a.driver = textOf(d, "driver_version");
    a.runtime = "oneAPI";
    a.vendor = "intel";
    a.source = "xpu-smi";
    list.push_back(a);
  }
  return list;
}

std::vector<AcceleratorInfo> parseNpuSmi(const std::string& text) {
  std::vector<AcceleratorInfo> list;
  std::vector<std::string> lines = splitLines(text);
  static const std::regex versionPattern("Version:\\s*(\\S+)");
  static const std::regex devicePattern("^(\\d+)\\s+(\\S.*)$");
  static const std::regex memoryPattern("(\\d+)\\s*/\\s*(\\d+)");
  std::string driver;
  // The first line containing "Version:" supplies the driver, which is copied into every device.
  // Lines over the limit are not searched.
  for (const std::string& line : lines) {
    if (line.size() > kRegexLineLimit) continue;
    std::smatch m;
    if (std::regex_search(line, m, versionPattern)) {
      driver = m[1].str();
      break;
    }
  }
  // The device whose second line is expected next.
  constexpr std::size_t kNone = SIZE_MAX;
  // Set to a device's position right after its first row and cleared by any other line, so only
  // the very next table row can fill that device.
  std::size_t pending = kNone;
  for (const std::string& line : lines) {
    bool tableLine = !line.empty() && line[0] == '|' && line.size() <= kRegexLineLimit;
    std::vector<std::string> cells;
    if (tableLine) {
      // The leading '|' is dropped before splitting; the empty cell left after a closing '|' is
      // removed next.
      cells = split(line.substr(1), '|');
      for (auto& c : cells) c = trimSpace(c);
      if (!cells.empty() && cells.back().empty()) cells.pop_back();
      // Rows with fewer than three cells count as non-table lines and end any pending device.
      if (cells.size() < 3) tableLine = false;
    }
    if (!tableLine) {
      pending = kNone;
      continue;
    }
    std::smatch m;
    const std::string& health = cells[1];
    // A first row starts with "number name" and has one of the four health words in its second
    // cell. For example, "| 3 X1 | OK | ..." gives index 3 and model "Ascend X1".
    if (std::regex_match(cells[0], m, devicePattern) &&
        (health == "OK" || health == "Warning" || health == "Alarm" || health == "Critical")) {
      AcceleratorInfo a;
      a.index = indexOr(m[1].str(), list.size());
      a.model = "Ascend " + trimSpace(m[2].str());
      a.driver = driver;
      a.runtime = "CANN";
      a.vendor = "huawei";
      a.source = "npu-smi";
      list.push_back(a);
      pending = list.size() - 1;
      continue;
    }
    // The row after a device row holds that device's bus in its second cell and its memory in its
    // third.
    if (pending != kNone) {
      AcceleratorInfo& device = list[pending];
      device.pci_bus = normalizePciBus(cells[1]);
      const std::string& memoryCell = cells[2];
      std::string total;
      // Every "a / b" pair in the cell is read, and the last pair's second number wins: "0 / 0
      // 1200 / 32768" gives 32768.
      for (std::sregex_iterator it(memoryCell.begin(), memoryCell.end(), memoryPattern), end; it != end; ++it) {
        total = (*it)[2].str();
      }
      // Up to 18 digits keeps stoull in range; the number is stored as MiB, as printed.
      if (!total.empty() && total.size() <= 18) device.memory_mb = std::stoull(total);
    }
    // Also cleared after any other table row, whether or not that row filled a device.
    pending = kNone;
  }
  return list;
}

std::vector<AcceleratorInfo> parseTtSmi(const std::string& text) {
  std::vector<AcceleratorInfo> list;
  Json::Value doc;
  if (!parseJson(text, doc) || !doc.isObject() || !doc["device_info"].isArray()) return list;
  // The host_info driver is copied into every board.
  std::string driver = textOf(doc["host_info"], "Driver");
  // Memory in MiB, looked up by board-type prefix; a type matching no prefix keeps 0.
  static const std::pair<const char*, std::uint64_t> memoryTable[] = {
      {"e75", 8192}, {"e150", 8192}, {"n150", 12288}, {"n300", 12288},
      {"p100", 28672}, {"p150", 32768}, {"p300", 32768}};
  for (const Json::Value& d : doc["device_info"]) {
    // Entries without an object board_info are skipped and take no index.
    if (!d.isObject() || !d["board_info"].isObject()) continue;
    const Json::Value& board = d["board_info"];
    AcceleratorInfo a;
    a.index = static_cast<std::int32_t>(list.size());
    std::string type = textOf(board, "board_type");
    a.model = "Tenstorrent " + (type.empty() ? std::string("accelerator") : type);
    a.uuid = textOf(board, "board_id");
    a.pci_bus = normalizePciBus(textOf(board, "bus_id"));
    std::string typeLower = lower(type);
    // The first prefix that matches the lowercased type wins, so "N300 L" matches "n300" and gets
    // 12288.
    for (const auto& [prefix, mb] : memoryTable) {
      if (startsWith(typeLower, prefix)) {
        a.memory_mb = mb;
        break;
      }
    }
    a.driver = driver;
    a.runtime = "TT-Metalium";
    a.vendor = "tenstorrent";
    a.source = "tt-smi";
    list.push_back(a);
  }
  return list;
}

std::vector<AcceleratorInfo> parsePciListing(const std::string& text) {
  std::vector<AcceleratorInfo> list;
  // idSuffix takes the four-digit id in brackets at the end of a field, marketingName the first
  // bracketed text in a device name, and vendorSuffix one or more company suffixes at the end of a
  // vendor name.
  static const std::regex idSuffix("\\s*\\[([0-9a-fA-F]{4})\\]$");
  static const std::regex marketingName("\\[([^\\]]+)\\]");
  static const std::regex vendorSuffix("(,? Inc\\.?| Corporation| \\[AMD/ATI\\]| \\[AMD\\])+$");
  for (const std::string& line : splitLines(text)) {
    if (line.size() > kRegexLineLimit) continue;
    // The slot is everything before the first space; the quoted fields follow it.
    std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string slot = line.substr(0, space);
    std::vector<std::string> fields;
    std::size_t pos = space;
    // Collects the quoted fields in order; an unclosed quote ends the scan.
    for (;;) {
      std::size_t open = line.find('"', pos);
      if (open == std::string::npos) break;
      std::size_t close = line.find('"', open + 1);
      if (close == std::string::npos) break;
      fields.push_back(line.substr(open + 1, close - open - 1));
      pos = close + 1;
    }
    // The first three fields are class, vendor and device; lines with fewer are skipped.
    if (fields.size() < 3) continue;
    // Each field: its name and the numeric id in the trailing brackets.
    std::string names[3];
    std::uint32_t ids[3] = {0, 0, 0};
    bool haveIds = true;
    for (int i = 0; i < 3; ++i) {
      std::smatch m;
      // "Foo Corp [10de]" gives id 0x10DE and name "Foo Corp"; the name stops before the spaces
      // ahead of the bracket.
      if (std::regex_search(fields[i], m, idSuffix)) {
        ids[i] = static_cast<std::uint32_t>(std::stoul(m[1].str(), nullptr, 16));
        names[i] = fields[i].substr(0, static_cast<std::size_t>(m.position(0)));
      } else {
        names[i] = fields[i];
        haveIds = false;
      }
    }
    // A single field without a trailing id drops the whole line.
    if (!haveIds) continue;
    // The class field's id holds class and subclass, so "[0300]" gives class byte 0x03. A line
    // passes with class byte 0x03 or 0x12, or with the full id 0x0B40.
    std::uint32_t classCode = ids[0] >> 8;
    bool wanted = classCode == 0x03 || classCode == 0x12 || ids[0] == 0x0B40;
    if (!wanted) continue;
    AcceleratorInfo a;
    a.vendor = vendorFromPciId(ids[1]);
    if (a.vendor.empty()) continue;
    if (a.vendor == "tenstorrent") {
      // The device id picks the model; the device name is not used.
      a.model = tenstorrentModel(ids[2]);
    } else {
      std::string device = trimSpace(names[2]);
      std::smatch m;
      // A bracketed name inside the device name replaces it: "Bar [Baz 100]" becomes "Baz 100".
      if (std::regex_search(device, m, marketingName)) device = trimSpace(m[1].str());
      // Company suffixes come off the vendor name, so "Foo Corporation" becomes "Foo". The vendor
      // name goes before the device unless the device already starts with it, ignoring case, which
      // gives "Foo Baz 100".
      std::string vendorName = trimSpace(std::regex_replace(trimSpace(names[1]), vendorSuffix, ""));
      if (vendorName.empty() || startsWith(lower(device), lower(vendorName))) {
        a.model = device;
      } else {
        a.model = vendorName + " " + device;
      }
    }
    // Index is the position among kept devices; the slot goes through normalizePciBus so
    // mergeAdapters can compare it with vendor buses.
    a.index = static_cast<std::int32_t>(list.size());
    a.pci_bus = normalizePciBus(slot);
    a.source = "pci";
    list.push_back(a);
  }
  return list;
}

namespace {

// The vendor id after the first "VEN_" that is followed by four hexadecimal digits.
std::optional<std::uint32_t> pnpVendorId(const std::string& pnpDeviceId) {
  // Tries each "VEN_" in turn; one too near the end yields fewer than four characters and is
  // passed over.
  for (std::size_t at = pnpDeviceId.find("VEN_"); at != std::string::npos; at = pnpDeviceId.find("VEN_", at + 1)) {
    std::string digits = pnpDeviceId.substr(at + 4, 4);
    if (digits.size() == 4 &&
        std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isxdigit(c); })) {
      return static_cast<std::uint32_t>(std::stoul(digits, nullptr, 16));
    }
  }
  return std::nullopt;
}

// Bytes to whole MiB when the text is a positive whole number.
std::optional<std::uint64_t> positiveBytesToMb(const std::string& text) {
  std::string t = trimSpace(text);
  // Twenty digits can still exceed 64 bits, so strtoull's ERANGE is checked. Zero and out-of-range
  // values give nothing.
  if (t.empty() || t.size() > 20 || !std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long bytes = std::strtoull(t.c_str(), &end, 10);
  if (errno == ERANGE || bytes == 0) return std::nullopt;
  return bytes >> 20;
}

}  // namespace

std::vector<AcceleratorInfo> parseWindowsAdapters(const std::string& text) {
  std::vector<AcceleratorInfo> list;
  Json::Value doc;
  // Either a single adapter object or an array of them is read; any other JSON gives no devices.
  if (!parseJson(text, doc)) return list;
  Json::Value adapters(Json::arrayValue);
  if (doc.isObject()) adapters.append(doc);
  else if (doc.isArray()) adapters = doc;
  for (const Json::Value& adapter : adapters) {
    if (!adapter.isObject()) continue;
    // The vendor comes from the VEN_ id in PNPDeviceID; adapters without a known one are skipped.
    auto vendorId = pnpVendorId(textOf(adapter, "PNPDeviceID"));
    AcceleratorInfo a;
    a.vendor = vendorId ? vendorFromPciId(*vendorId) : std::string();
    if (a.vendor.empty()) continue;
    a.index = static_cast<std::int32_t>(list.size());
    a.model = textOf(adapter, "Name");
    // VRAM is preferred, and AdapterRAM is used only when VRAM is missing, zero or unreadable;
    // both are parsed either way.
    a.memory_mb = positiveBytesToMb(textOf(adapter, "VRAM"))
                      .value_or(positiveBytesToMb(textOf(adapter, "AdapterRAM")).value_or(0));
    a.driver = textOf(adapter, "DriverVersion");
    // No bus is set here, so mergeAdapters adds these entries only for vendors that no vendor list
    // reported.
    a.source = "windows";
    list.push_back(a);
  }
  return list;
}

std::optional<AcceleratorInfo> acceleratorFromVulkan(const VulkanDeviceFacts& f, std::int32_t vulkanIndex) {
  AcceleratorInfo a;
  a.vendor = vendorFromPciId(f.vendorId);
  // CPU devices (type 4) and unknown vendors give nothing.
  if (a.vendor.empty() || f.deviceType == 4) return std::nullopt;
  a.model = f.name;
  switch (f.deviceType) {
    case 1: a.kind = "integrated"; break;
    case 2: a.kind = "discrete"; break;
    case 3: a.kind = "virtual"; break;
    default: a.kind = "other"; break;
  }
  char runtime[48];
  // The major version is taken from bits 22–28 and the minor from bits 12–21 of the packed API
  // version, so (1<<22)|(3<<12) prints "Vulkan 1.3".
  std::snprintf(runtime, sizeof runtime, "Vulkan %u.%u", (f.apiVersion >> 22) & 0x7Fu, (f.apiVersion >> 12) & 0x3FFu);
  a.runtime = runtime;
  a.memory_mb = f.largestLocalHeapBytes >> 20;
  a.vulkan_index = vulkanIndex;
  // index starts equal to vulkan_index; mergeVulkan renumbers it.
  a.index = vulkanIndex;
  // An all-zero domain, bus and device counts as no bus. The printed text has normalizePciBus's
  // form, so bus comparisons work.
  if (f.hasPciBus && !(f.pciDomain == 0 && f.pciBus == 0 && f.pciDevice == 0)) {
    char bus[48];
    std::snprintf(bus, sizeof bus, "%04x:%02x:%02x.%x", f.pciDomain, f.pciBus, f.pciDevice, f.pciFunction);
    a.pci_bus = bus;
  }
  a.source = "vulkan";
  return a;
}

// ---- sources ----

std::vector<AcceleratorInfo> nvidiaDevices() {
  // The NVIDIA library is asked first; the tool runs only when the library gives no devices.
  std::vector<AcceleratorInfo> list = nvmlDevices();
  if (!list.empty()) return list;
  auto out = runTool("nvidia-smi", {"--query-gpu=index,name,memory.total,uuid,driver_version,pci.bus_id",
                                    "--format=csv,noheader,nounits"});
  return out ? parseNvidiaSmi(out->output) : list;
}

std::vector<AcceleratorInfo> amdDevices() {
  auto out = runTool("rocm-smi", {"--showproductname", "--showmeminfo", "vram", "--showdriverversion",
                                  "--showuniqueid", "--showbus", "--json"});
  return out ? parseRocmSmi(out->output) : std::vector<AcceleratorInfo>{};
}

std::vector<AcceleratorInfo> intelDevices() {
  auto out = runTool("xpu-smi", {"discovery", "-j"});
  return out ? parseXpuSmi(out->output) : std::vector<AcceleratorInfo>{};
}

std::vector<AcceleratorInfo> huaweiDevices() {
  auto out = runTool("npu-smi", {"info"});
  return out ? parseNpuSmi(out->output) : std::vector<AcceleratorInfo>{};
}

std::vector<AcceleratorInfo> tenstorrentDevices() {
  auto out = runTool("tt-smi", {"-s", "--snapshot_no_tty"});
  return out ? parseTtSmi(out->output) : std::vector<AcceleratorInfo>{};
}

std::vector<AcceleratorInfo> osAdapters() {
  platform::AdapterListCommand command = platform::adapterListCommand();
  // Systems without an adapter listing run nothing.
  if (command.format == platform::AdapterListFormat::None) return {};
  auto out = runTool(command.program, command.args);
  if (!out) return {};
  // The command's format chooses the reader; None cannot reach here, but it would end in an empty
  // list.
  switch (command.format) {
    case platform::AdapterListFormat::PciListing: return parsePciListing(out->output);
    case platform::AdapterListFormat::WindowsDisplayAdapters: return parseWindowsAdapters(out->output);
    case platform::AdapterListFormat::None: break;
  }
  return {};
}

// ---- merging ----

std::vector<AcceleratorInfo> mergeAdapters(const std::vector<std::vector<AcceleratorInfo>>& vendorLists,
                                           const std::vector<AcceleratorInfo>& adapters) {
  std::vector<AcceleratorInfo> result;
  // knownBuses holds the buses reported by vendor lists, knownVendors the vendors with any entry,
  // and vendorsWithBus the vendors with at least one bus.
  std::set<std::string> knownBuses, knownVendors, vendorsWithBus;
  for (const auto& list : vendorLists) {
    for (AcceleratorInfo d : list) {
      // A vendor entry's vendor_index is the index its own source gave it.
      d.vendor_index = d.index;
      if (!d.pci_bus.empty()) {
        knownBuses.insert(d.pci_bus);
        vendorsWithBus.insert(d.vendor);
      }
      knownVendors.insert(d.vendor);
      result.push_back(std::move(d));
    }
  }
  for (AcceleratorInfo a : adapters) {
    bool add;
    // An adapter whose bus a vendor list already has is a duplicate. For a known vendor, the
    // adapter is added only if that vendor reports buses; a vendor list without buses is treated
    // as covering all of that vendor's adapters.
    if (!a.pci_bus.empty()) {
      if (knownBuses.count(a.pci_bus)) add = false;
      else if (knownVendors.count(a.vendor)) add = vendorsWithBus.count(a.vendor) > 0;
      else add = true;
    } else {
      // An adapter without a bus is added only for vendors that no list reported.
      add = knownVendors.count(a.vendor) == 0;
    }
    if (!add) continue;
    // Counts the entries of the same vendor already in result, so the first adapter added for a
    // vendor with two known entries gets 2.
    a.vendor_index = static_cast<std::int32_t>(
        std::count_if(result.begin(), result.end(), [&](const AcceleratorInfo& d) { return d.vendor == a.vendor; }));
    result.push_back(std::move(a));
  }
  for (std::size_t i = 0; i < result.size(); ++i) result[i].index = static_cast<std::int32_t>(i);
  return result;
}

std::vector<AcceleratorInfo> mergeVulkan(std::vector<AcceleratorInfo> result, const std::vector<AcceleratorInfo>& vulkan) {
  // used marks result entries already matched, so two Vulkan devices never share one entry.
  std::vector<bool> used(result.size(), false);
  std::vector<AcceleratorInfo> kept;
  for (const AcceleratorInfo& v : vulkan) {
    std::optional<std::size_t> match;
    // A bus match with an unused entry is tried first.
    if (!v.pci_bus.empty()) {
      for (std::size_t i = 0; i < result.size(); ++i) {
        if (!used[i] && result[i].pci_bus == v.pci_bus) {
          match = i;
          break;
        }
      }
    }
    if (!match && !result.empty()) {
      // Without a bus match, r is this device's rank among same-vendor Vulkan devices by
      // vulkan_index, c is their count, and k is the same-vendor count in result. Only when c
      // equals k is the r-th same-vendor result entry taken, and only while it is still unused.
      // For example, a vendor's two Vulkan devices pair in order with its two result entries.
      std::size_t r = 0, c = 0, k = 0;
      for (const auto& w : vulkan) {
        if (w.vendor != v.vendor) continue;
        ++c;
        if (w.vulkan_index < v.vulkan_index) ++r;
      }
      for (const auto& d : result) k += d.vendor == v.vendor ? 1 : 0;
      if (c == k) {
        std::size_t seen = 0;
        for (std::size_t i = 0; i < result.size(); ++i) {
          if (result[i].vendor != v.vendor) continue;
          if (seen++ == r) {
            if (!used[i]) match = i;
            break;
          }
        }
      }
    }
    if (!match) {
      // Unmatched devices are appended only for these three vendors; all others are dropped.
      if (v.vendor == "nvidia" || v.vendor == "amd" || v.vendor == "intel") kept.push_back(v);
      continue;
    }
    AcceleratorInfo& m = result[*match];
    used[*match] = true;
    m.vulkan_index = v.vulkan_index;
    if (m.kind.empty()) m.kind = v.kind;
    // Vulkan memory fills a missing value and replaces values from the adapter-list sources.
    if (v.memory_mb > 0 && (m.memory_mb == 0 || isOsListSource(m.source))) m.memory_mb = v.memory_mb;
    // Only adapter-list entries take the Vulkan model; vendor-tool models stay.
    if (isOsListSource(m.source) && !v.model.empty()) m.model = v.model;
    // The Vulkan runtime is appended unless the runtime already names Vulkan, so it appears at
    // most once.
    if (m.runtime.empty()) m.runtime = v.runtime;
    else if (m.runtime.find("Vulkan") == std::string::npos) m.runtime += ", " + v.runtime;
  }
  for (AcceleratorInfo v : kept) {
    // Appended devices take the next vendor_index after the same vendor's entries in result.
    v.vendor_index = static_cast<std::int32_t>(
        std::count_if(result.begin(), result.end(), [&](const AcceleratorInfo& d) { return d.vendor == v.vendor; }));
    result.push_back(std::move(v));
  }
  for (std::size_t i = 0; i < result.size(); ++i) result[i].index = static_cast<std::int32_t>(i);
  return result;
}

std::vector<AcceleratorInfo> detectAccelerators() {
  // The Vulkan and adapter lists are read first. The vendor lists follow in a fixed order, which
  // mergeAdapters keeps, so earlier vendors' entries come first.
  std::vector<AcceleratorInfo> vulkan = vulkanDevices();
  std::vector<AcceleratorInfo> adapters = osAdapters();
  std::vector<std::vector<AcceleratorInfo>> vendorLists;
  vendorLists.push_back(nvidiaDevices());
  vendorLists.push_back(amdDevices());
  vendorLists.push_back(intelDevices());
  vendorLists.push_back(huaweiDevices());
  vendorLists.push_back(tenstorrentDevices());
  // The sixth list, the platform's bus listing, stays empty: on Linux that
  // listing is the adapter list above, and Windows has none.
  vendorLists.emplace_back();
  return mergeVulkan(mergeAdapters(vendorLists, adapters), vulkan);
}

}  // namespace tarnix
