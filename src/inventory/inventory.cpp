/*
 * Gathers the machine description, hashes it for change detection, builds each usage sample and
 * renders the description as text. collectInventory starts Python detection on its own thread and
 * fills the document from the platform probes, Docker and accelerator detection. It then waits for
 * Python, derives hints from what is already in the document, stamps the version and time, and
 * stores the hash of the finished document. usageSample updates the caller's previous CPU times on
 * each call.
 */
#include "inventory/inventory.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <future>
#include <iostream>

#include "config/json.h"
#include "config/paths.h"
#include "inventory/runtimes.h"
#include "platform/machine.h"
#include "platform/system.h"
#include "platform/utf8_path.h"
#include "tarnix/build_constants.h"

namespace tarnix {
namespace {

// Taken during static initialisation, before the program's entry point runs.
const std::int64_t processStartNanoseconds =
    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();

// Rounds to the nearest whole GB of 2^30 bytes: 1610612736 bytes is 1.5, which becomes 2.
std::uint64_t roundedGb(std::uint64_t bytes) {
  return static_cast<std::uint64_t>(std::llround(static_cast<double>(bytes) / 1073741824.0));
}

std::string utcNow() {
  const std::tm tm = platform::utcTime(std::time(nullptr));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Renders a JSON value for display. Null becomes empty text, so missing members leave gaps rather
// than "null", and arrays or objects fall back to compact JSON.
std::string text(const Json::Value& v) {
  if (v.isString()) return v.asString();
  if (v.isNull()) return {};
  if (v.isIntegral()) return v.isUInt64() ? std::to_string(v.asUInt64()) : std::to_string(v.asInt64());
  if (v.isBool()) return v.asBool() ? "true" : "false";
  return toCompactJson(v);
}

std::string gb(const Json::Value& v) {
  if (v.isUInt64()) return std::to_string(v.asUInt64()) + " GB";
  if (v.isIntegral()) return std::to_string(v.asInt64()) + " GB";
  return "?";
}

std::string label(const std::string& name) {
  std::string l = name;
  // Pads names to 13 columns so the values of every line start in one column; longer names are
  // left as they are.
  if (l.size() < 13) l.append(13 - l.size(), ' ');
  return l;
}

}  // namespace

std::string osFamily() { return platform::osName(); }
std::string osArch() { return platform::architecture(); }
std::string hostName() { return platform::hostName(); }

OsInfo readOsInfo() {
  platform::OsRelease r = platform::readOsRelease();
  return {r.name, r.version, r.kernel};
}

CpuInfo readCpuInfo() {
  platform::CpuDescription d = platform::readCpuDescription();
  CpuInfo c{d.model, d.cores, d.threads};
  if (c.model.empty()) c.model = "Unknown CPU";
  return c;
}

MemoryMb readMemoryMb() {
  platform::MemoryBytes m = platform::readMemoryBytes();
  return {m.total >> 20, m.available >> 20};
}

CpuTimes readCpuTimes() {
  platform::CpuTicks t = platform::readCpuTicks();
  return {t.busy, t.total};
}

std::int64_t uptimeSeconds() {
  std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return (now - processStartNanoseconds) / 1000000000;
}

Json::Value diskSection(const std::string& dataFolder) {
  Json::Value disk(Json::objectValue);
  disk["path"] = dataFolder;
  std::filesystem::path p = platform::pathFromUtf8(dataFolder);
  // Walks up from the data folder to the nearest existing ancestor, since the folder itself may
  // not exist yet. For "/a/b/c" with only "/a" present, the space reported is that of "/a".
  while (!p.empty()) {
    std::error_code ec;
    if (std::filesystem::exists(p, ec) && !ec) {
      if (auto space = platform::diskSpace(platform::utf8FromPath(p))) {
        disk["total_gb"] = Json::UInt64(roundedGb(space->capacity));
        disk["free_gb"] = Json::UInt64(roundedGb(space->available));
      }
      // Stops at the first existing folder even when its space cannot be read, which leaves only
      // "path" in the section.
      break;
    }
    std::filesystem::path parent = p.parent_path();
    // A root's parent is itself and a single relative name's parent is empty; either one ends the
    // walk without a reading.
    if (parent == p) break;
    p = parent;
  }
  return disk;
}

std::pair<InventoryDoc, std::string> collectInventory(const WorkerConfig& config) {
  // Python detection only starts programs and shares nothing with the other
  // probes: it runs alongside them and its result is placed in its turn.
  std::future<PythonInfo> pythonDetection = std::async(std::launch::async, detectPython);
  InventoryDoc doc(Json::objectValue);
  doc["os"]["family"] = osFamily();
  OsInfo os = readOsInfo();
  doc["os"]["name"] = os.name;
  doc["os"]["version"] = os.version;
  doc["os"]["kernel"] = os.kernel;
  doc["arch"] = osArch();
  doc["hostname"] = hostName();
  CpuInfo cpu = readCpuInfo();
  doc["cpu"]["model"] = cpu.model;
  doc["cpu"]["cores"] = cpu.cores;
  doc["cpu"]["threads"] = cpu.threads;
  // Converts megabytes to GB, rounded: 15872 MB is 15.5, which gives 16.
  doc["ram_gb"] = Json::UInt64(static_cast<std::uint64_t>(std::llround(static_cast<double>(readMemoryMb().total_mb) / 1024.0)));
  doc["disk"] = diskSection(DataLayout::dataFolder(config.data_folder));

  DockerInfo docker = detectDocker();
  doc["docker"]["installed"] = docker.installed;
  doc["docker"]["running"] = docker.running;
  // The version member is left out when no version text was read.
  if (!docker.version.empty()) doc["docker"]["version"] = docker.version;
  doc["docker"]["gpu_runtimes"] = Json::Value(Json::arrayValue);
  for (const auto& r : docker.gpu_runtimes) doc["docker"]["gpu_runtimes"].append(r);

  doc["accelerators"] = Json::Value(Json::arrayValue);
  for (const auto& a : detectAccelerators()) doc["accelerators"].append(acceleratorRecord(a));

  // Blocks until the Python thread finishes; its result must be collected before the document is
  // returned.
  PythonInfo python = pythonDetection.get();
  // With no usable interpreter, the "python" member is omitted, which formatInventory reports as
  // not found.
  if (!python.command.empty()) {
    std::string command;
    // Joins the command words with single spaces: {"py", "-3"} becomes "py -3".
    for (const auto& word : python.command) command += (command.empty() ? "" : " ") + word;
    doc["python"]["command"] = command;
    doc["python"]["version"] = python.version;
  }

  doc["hints"] = Json::Value(Json::arrayValue);
  // Hints read the accelerators, OS family and Docker members, so they must be made after those
  // members are filled.
  for (const auto& h : makeHints(doc)) doc["hints"].append(h);
  doc["worker"]["version"] = build::kVersion;
  doc["collected_at"] = utcNow();
  // The hash is taken after collected_at is set, which does no harm because inventoryHash removes
  // that member and any earlier hash before hashing.
  std::string hash = inventoryHash(doc);
  doc["hash"] = hash;
  return {doc, hash};
}

std::string inventoryHash(const InventoryDoc& doc) {
  Json::Value copy = doc;
  // Works on a copy so the caller's document keeps its time stamp, its hash and its exact free
  // space.
  if (copy.isObject()) {
    copy.removeMember("collected_at");
    copy.removeMember("hash");
    if (copy.isMember("disk") && copy["disk"].isObject()) {
      const Json::Value& free = copy["disk"]["free_gb"];
      std::uint64_t value = free.isUInt64() ? free.asUInt64() : 0;
      // Free space is rounded down to a multiple of 10 GB so ordinary drift does not change the
      // hash: 237 becomes 230. A missing or non-integer value counts as 0.
      copy["disk"]["free_gb"] = Json::UInt64(value - value % 10);
    }
  }
  std::string textForm = toCompactJson(copy);
  // Computes a 64-bit FNV-1a hash over the compact JSON bytes: each byte is XORed in, then the
  // hash is multiplied by the prime.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : textForm) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

Json::Value usageSample(const CpuTimes& now, CpuTimesSample& previous, const MemoryMb& memory,
                        const std::vector<GpuUsage>& gpus) {
  Json::Value usage(Json::objectValue);
  // The CPU percentage needs a later total than the previous sample; otherwise it is left out.
  // Busy 300 and total 1200 ticks since the last call give 25.
  if (now.total > previous.total) {
    double busy = static_cast<double>(now.busy) - static_cast<double>(previous.busy);
    double total = static_cast<double>(now.total - previous.total);
    usage["cpu_pct"] = static_cast<Json::Int64>(std::llround(100.0 * busy / total));
  }
  // The previous times move forward on every call, even when no percentage was written.
  previous = now;
  if (memory.total_mb != 0) {
    double used = static_cast<double>(memory.total_mb) - static_cast<double>(memory.available_mb);
    // Gives used memory in GB with one decimal: 3000 MB used gives 3000 / 102.4 = 29.3, which
    // rounds to 29 and then becomes 2.9.
    usage["ram_used_gb"] = std::round(used / 102.4) / 10.0;
  }
  if (!gpus.empty()) {
    Json::Value list(Json::arrayValue);
    for (const auto& g : gpus) {
      Json::Value item(Json::objectValue);
      item["index"] = g.index;
      if (g.util_pct >= 0) item["util_pct"] = g.util_pct;
      if (g.temp_c >= 0) item["temp_c"] = g.temp_c;
      item["mem_used_mb"] = Json::UInt64(g.mem_used_mb);
      list.append(item);
    }
    usage["gpus"] = list;
  }
  return usage;
}

Json::Value collectUsage(CpuTimesSample& previous) {
  return usageSample(readCpuTimes(), previous, readMemoryMb(), readGpuUsage());
}

std::string formatInventory(const InventoryDoc& doc) {
  const std::string dot = " \xC2\xB7 ";
  std::string out;
  auto line = [&](const std::string& name, const std::string& rest) { out += label(name) + rest + "\n"; };
  Json::Value os = jsonMember(doc, "os"), cpu = jsonMember(doc, "cpu"), disk = jsonMember(doc, "disk");
  Json::Value python = jsonMember(doc, "python"), docker = jsonMember(doc, "docker");
  line("Machine", text(jsonMember(doc, "hostname")));
  line("System", text(jsonMember(os, "name")) + " " + text(jsonMember(os, "version")) + " (" + text(jsonMember(doc, "arch")) +
                     ", kernel " + text(jsonMember(os, "kernel")) + ")");
  line("CPU", text(jsonMember(cpu, "model")) + dot + text(jsonMember(cpu, "cores")) + " cores, " +
                  text(jsonMember(cpu, "threads")) + " threads");
  line("Memory", gb(jsonMember(doc, "ram_gb")));
  line("Data folder", text(jsonMember(disk, "path")) + dot + gb(jsonMember(disk, "free_gb")) + " free of " +
                          gb(jsonMember(disk, "total_gb")));
  if (python.isObject()) {
    line("Python", text(python["version"]) + " (" + text(python["command"]) + ")");
  } else {
    line("Python", "not found: blocks cannot run here");
  }
  // Docker counts as installed only when the member is a true boolean; anything else prints the
  // not-installed line.
  if (docker.isObject() && docker["installed"].isBool() && docker["installed"].asBool()) {
    std::string rest = text(docker["version"]);
    if (!(docker["running"].isBool() && docker["running"].asBool())) {
      rest += " (installed, but the Docker service is not running)";
    }
    const Json::Value& runtimes = docker["gpu_runtimes"];
    if (runtimes.isArray() && !runtimes.empty()) {
      rest += dot + "GPU runtimes:";
      for (const auto& r : runtimes) rest += " " + text(r);
    }
    line("Docker", rest);
  } else {
    line("Docker", "not installed (only needed to run blocks in containers)");
  }
  Json::Value accelerators = jsonMember(doc, "accelerators");
  if (!accelerators.isArray() || accelerators.empty()) {
    out += "Accelerators none found (CPU-only jobs)\n";
  } else {
    out += "Accelerators\n";
    for (const auto& a : accelerators) {
      if (!a.isObject()) continue;
      std::string row = "  #" + text(a["index"]) + "  " + text(a["model"]);
      const Json::Value& memory = a["memory_mb"];
      std::uint64_t mb = memory.isUInt64() ? memory.asUInt64() : 0;
      // Shows memory in whole GB rounded to the nearest: 8000 MB gives (8000 + 512) / 1024 = 8.
      // Zero or missing memory adds nothing.
      if (mb != 0) row += dot + std::to_string((mb + 512) / 1024) + " GB";
      std::string runtime = text(a["runtime"]), driver = text(a["driver"]), kind = text(a["kind"]);
      std::string bus = text(a["pci_bus"]);
      if (!runtime.empty()) row += dot + runtime;
      if (!driver.empty()) row += dot + "driver " + driver;
      if (!kind.empty() && kind != "discrete") row += dot + kind;
      if (!bus.empty()) row += dot + bus;
      row += "  [" + text(a["source"]) + "]";
      out += row + "\n";
    }
  }
  Json::Value hints = jsonMember(doc, "hints");
  if (hints.isArray() && !hints.empty()) {
    bool first = true;
    for (const auto& h : hints) {
      // The first hint carries the "To do" label; later ones are indented by the same 13 columns
      // so they line up beneath it.
      out += (first ? label("To do") : std::string(13, ' ')) + text(h) + "\n";
      first = false;
    }
  }
  line("Inventory", text(jsonMember(doc, "hash")));
  return out;
}

void printInventory(const InventoryDoc& doc) {
  std::cout << formatInventory(doc);
  std::cout.flush();
}

}  // namespace tarnix
