/*
 * Combines the slices of a landing sweep into one result. collectResults walks the inputs folder
 * at any depth for each task's results.json and results.csv, keeping the summaries in a list and
 * the rows in a map keyed by scenario number. runSweepCombine sorts the summaries by task_index,
 * and mergeRows writes all-results.csv in scenario order and parses the numeric columns. summarise
 * then builds the summary.json document from the summaries and the parsed rows, and renderMarkdown
 * turns that document into summary.md. The result is 2, with nothing written, when no summary is
 * found, and 0 otherwise.
 */
#include "tasks/sweep_combine.h"

#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "config/json.h"
#include "config/text.h"
#include "tasks/task_output.h"
#include "platform/utf8_path.h"

namespace tarnix::tasks {
namespace {

namespace fs = std::filesystem;

// The numbers of one merged row, taken from columns 1, 4, 7 and 10 of the CSV; column 0 is the
// scenario number used as the map key.
struct RowRecord {
  std::int64_t scenario = 0;
  double wind = 0;
  double pad_speed = 0;
  double error = 0;
  double success_rate = 0;
};

// Reads in binary so the bytes arrive unchanged, including any carriage returns. It fails only
// when the file cannot be opened or the stream goes bad, and leaves text untouched on failure.
bool readWholeFile(const fs::path& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return false;
  text = buffer.str();
  return true;
}

// A plain comma split with no quoting. For example, "a,,b" gives three fields, and an empty row
// gives one empty field.
std::vector<std::string> splitFields(const std::string& row) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = row.find(',', start);
    if (comma == std::string::npos) {
      fields.push_back(row.substr(start));
      return fields;
    }
    fields.push_back(row.substr(start, comma - start));
    start = comma + 1;
  }
}

// The first line is always skipped as the header, whatever it holds. A final line without a
// newline is still read. Lines whose first field has no leading integer, such as blank lines, are
// dropped. A repeated scenario number keeps the row read last, so across files the directory walk
// decides which one survives.
void addRows(const std::string& text, std::map<std::int64_t, std::string>& rows) {
  std::size_t start = 0;
  bool header = true;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    bool last = end == std::string::npos;
    std::string line = text.substr(start, last ? std::string::npos : end - start);
    start = last ? text.size() : end + 1;
    // Strips the carriage return so rows from CRLF files match rows from LF files.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (header) {
      header = false;
      continue;
    }
    // With no comma, find returns npos and the whole line becomes the first field.
    std::string first = line.substr(0, line.find(','));
    auto number = readLeadingInteger(trimSpace(first));
    if (!number) continue;
    rows[*number] = line;
  }
}

// Members of a task summary are read without trusting their types (jsonMember: a document that
// is not an object reads as missing; the readers below take any type).
std::int64_t asInteger(const Json::Value& v) {
  // isInt64 already accepts every value in the signed range, so the isUInt64 branch only sees
  // values above it and clamps them to the maximum.
  if (v.isInt64()) return v.asInt64();
  if (v.isUInt64()) return std::numeric_limits<std::int64_t>::max();
  if (v.isDouble()) {
    double d = v.asDouble();
    // NaN is the only value that differs from itself; it reads as 0.
    if (d != d) return 0;
    // The cut at 9.2e18 sits just below 2^63, so the cast below never receives an out-of-range
    // double. For example, 1e19 reads as the maximum.
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  if (v.isBool()) return v.asBool() ? 1 : 0;
  return 0;
}

// Strings, null, arrays and objects read as 0; true reads as 1.
double asNumber(const Json::Value& v) {
  if (v.isNumeric() || v.isBool()) return v.asDouble();
  return 0;
}

// Any other type is rendered as compact JSON, so a numeric hostname 5 becomes the text "5".
std::string asText(const Json::Value& v) {
  if (v.isString()) return v.asString();
  if (v.isNull()) return "";
  return toCompactJson(v);
}

// Sum that stops at the ends of the 64-bit range instead of wrapping.
std::int64_t addClamped(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Example: with a = kMax - 1 and b = 5, a exceeds kMax - 5, so the result is kMax instead of
  // wrapping to a negative value.
  if (b > 0 && a > kMax - b) return kMax;
  if (b < 0 && a < kMin - b) return kMin;
  return a + b;
}

// Example: fixed(0.12345, 3) gives "0.123", and percent(0.987) gives "98.7".
std::string fixed(double value, int decimals) { return format("%.*f", decimals, value); }
std::string percent(double rate) { return fixed(rate * 100, 1); }

// What the task folders hold: every task's summary and every row by scenario number.
struct Collected {
  std::vector<Json::Value> tasks;  // in task order once sorted
  std::map<std::int64_t, std::string> rows;
};

// The totals over the tasks and the rows, and the summary document built from them.
struct Summary {
  Json::Value doc{Json::objectValue};
  std::size_t scenarios = 0;
  std::int64_t landings = 0;
  std::size_t workers = 0;
};

// Reads every results.json and results.csv below the inputs folder.
Collected collectResults(const std::string& inputs) {
  Collected found;
  std::error_code ec;
  // If the inputs folder cannot be opened, an empty collection is returned and the caller reports
  // that no results were found.
  fs::recursive_directory_iterator it(platform::pathFromUtf8(inputs), fs::directory_options::skip_permission_denied, ec);
  if (ec) return found;
  // An error while advancing ends the walk but keeps everything found so far.
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code typeError;
    // Entries whose type cannot be read are skipped, as are entries that are not regular files.
    if (!it->is_regular_file(typeError) || typeError) continue;
    const fs::path& path = it->path();
    const std::string name = platform::utf8FromPath(path.filename());
    if (name == "results.json") {
      Json::Value doc;
      // A document that fails to read is skipped. Any document that does read is kept, even one
      // that is not an object.
      if (readJsonFile(platform::utf8FromPath(path), doc)) found.tasks.push_back(std::move(doc));
    } else if (name == "results.csv") {
      std::string text;
      if (readWholeFile(path, text)) addRows(text, found.rows);
    }
  }
  return found;
}

// Writes all-results.csv (every row in scenario order) and reads the numbers of the rows that
// have them all.
std::vector<RowRecord> mergeRows(const std::map<std::int64_t, std::string>& rows, const std::string& folder) {
  std::vector<RowRecord> records;
  // If the file cannot be opened, the rows are still parsed for the statistics; only the CSV
  // output is lost.
  std::FILE* csv = platform::openFile(pathIn(folder, "all-results.csv"), "wb");
  if (csv) std::fputs(kSweepCsvHeader, csv);
  for (const auto& [number, row] : rows) {
    if (csv) {
      // Each row is written as stored, without its carriage return, followed by a single newline.
      std::fwrite(row.data(), 1, row.size(), csv);
      std::fputc('\n', csv);
    }
    std::vector<std::string> fields = splitFields(row);
    // Rows with fewer than 11 fields still go into all-results.csv but are left out of every
    // statistic.
    if (fields.size() < 11) continue;
    RowRecord r;
    r.scenario = number;
    r.wind = readLeadingDouble(fields[1]);
    r.pad_speed = readLeadingDouble(fields[4]);
    r.error = readLeadingDouble(fields[7]);
    r.success_rate = readLeadingDouble(fields[10]);
    records.push_back(r);
  }
  if (csv) std::fclose(csv);
  return records;
}

// The tasks' own members in task order, with the landings and workers they add up to.
Json::Value summariseTasks(const std::vector<Json::Value>& tasks, Summary& summary) {
  std::set<std::string> hosts;
  Json::Value taskList(Json::arrayValue);
  for (const Json::Value& t : tasks) {
    // A missing or non-numeric landings member adds 0.
    summary.landings = addClamped(summary.landings, asInteger(jsonMember(t, "landings")));
    // Workers are counted as distinct hostname texts. Every task without a hostname falls into the
    // single value "", which counts as one worker.
    hosts.insert(asText(jsonMember(t, "hostname")));
    Json::Value item(Json::objectValue);
    for (const char* name : {"task_index", "scenarios", "landings", "success_rate", "mean_error_m", "hostname",
                             "duration_s"})
      item[name] = jsonMember(t, name);
    taskList.append(item);
  }
  summary.workers = hosts.size();
  return taskList;
}

// Success rate by wind band of 3 m/s from 0 to 42; bands without a scenario are left out.
Json::Value windBands(const std::vector<RowRecord>& records) {
  Json::Value bands(Json::arrayValue);
  // Fourteen bands with lower bounds 0, 3, ..., 39. Wind below 0 or at 42 and above falls in no
  // band.
  for (int lower = 0; lower <= 39; lower += 3) {
    const int upper = lower + 3;
    std::size_t inBand = 0;
    double rateSum = 0;
    for (const RowRecord& r : records) {
      // The bands are half-open: a wind of 6.0 belongs to the 6–9 band, and 5.9 belongs to 3–6.
      if (lower <= r.wind && r.wind < upper) {
        ++inBand;
        rateSum += r.success_rate;
      }
    }
    if (inBand == 0) continue;
    Json::Value band(Json::objectValue);
    band["wind_from_ms"] = lower;
    band["wind_to_ms"] = upper;
    band["scenarios"] = Json::UInt64(inBand);
    band["success_rate"] = round3(rateSum / static_cast<double>(inBand));
    bands.append(band);
  }
  return bands;
}

// The summary.json document: the totals, the statistics of the rows, the tasks, the wind bands
// and the ten worst landings.
Summary summarise(const std::vector<Json::Value>& tasks, const std::vector<RowRecord>& records) {
  Summary summary;
  Json::Value& doc = summary.doc;
  const std::size_t count = records.size();
  summary.scenarios = count;
  doc["scenarios"] = Json::UInt64(count);
  // This requires at least one task, which runSweepCombine guarantees before calling. The value
  // comes from the task with the lowest task_index after sorting, and a null value becomes 1.
  const Json::Value& trials = jsonMember(tasks.front(), "trials_per_scenario");
  doc["trials_per_scenario"] = trials.isNull() ? Json::Value(1) : trials;
  Json::Value taskList = summariseTasks(tasks, summary);
  doc["landings"] = Json::Int64(summary.landings);

  double successSum = 0, errorSum = 0, maxError = 0;
  std::vector<double> errors;
  errors.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    successSum += records[i].success_rate;
    errorSum += records[i].error;
    // The first record seeds the maximum, so it is the first error rather than the starting 0
    // whenever errors could be below it.
    if (i == 0 || records[i].error > maxError) maxError = records[i].error;
    errors.push_back(records[i].error);
  }
  const double n = static_cast<double>(count);
  // An empty record list writes 0 instead of dividing by zero.
  doc["success_rate"] = count ? round3(successSum / n) : 0.0;
  doc["mean_error_m"] = count ? round3(errorSum / n) : 0.0;
  doc["p95_error_m"] = round3(percentile95(errors));
  doc["max_error_m"] = count ? round3(maxError) : 0.0;
  doc["tasks"] = taskList;
  doc["workers"] = Json::UInt64(summary.workers);
  doc["by_wind"] = windBands(records);

  // Only the worst 10 of these landings go into the document.
  std::vector<Landing> landings;
  landings.reserve(count);
  for (const RowRecord& r : records) landings.push_back({r.scenario, r.error, r.wind, r.pad_speed});
  doc["worst"] = worstLandings(std::move(landings), 10);
  return summary;
}

// summary.md: the headline, then the tables of tasks, wind bands and worst landings.
std::string renderMarkdown(const std::vector<Json::Value>& tasks, const Summary& summary) {
  const Json::Value& doc = summary.doc;
  std::string md = "# Landing sweep summary\n\n";
  // The escaped byte sequences are written into the text unchanged.
  md += "**Success rate " + percent(doc["success_rate"].asDouble()) + "%** over " +
        std::to_string(summary.scenarios) + " scenarios \xC3\x97 " +
        std::to_string(asInteger(doc["trials_per_scenario"])) + " noise trials (" + std::to_string(summary.landings) +
        " simulated landings), run as " + std::to_string(tasks.size()) + " task(s) on " +
        std::to_string(summary.workers) + " worker(s).\n\n";
  md += "Mean landing error " + fixed(doc["mean_error_m"].asDouble(), 3) + " m, 95th percentile " +
        fixed(doc["p95_error_m"].asDouble(), 3) + " m, worst " + fixed(doc["max_error_m"].asDouble(), 3) +
        " m.\n\n## Tasks\n\n| Task | Worker | Scenarios | Success rate | Mean error (m) | Time (s) |\n"
        "|---|---|---|---|---|---|\n";
  for (const Json::Value& t : tasks) {
    // The task_index is shown plus one; the clamped add keeps a maximum index from wrapping.
    md += "| " + std::to_string(addClamped(asInteger(jsonMember(t, "task_index")), 1)) + " | " + asText(jsonMember(t, "hostname")) +
          " | " + std::to_string(asInteger(jsonMember(t, "scenarios"))) + " | " +
          percent(asNumber(jsonMember(t, "success_rate"))) + "% | " + fixed(asNumber(jsonMember(t, "mean_error_m")), 3) +
          " | " + fixed(asNumber(jsonMember(t, "duration_s")), 1) + " |\n";
  }
  md += "\n## Success by wind\n\n| Wind (m/s) | Scenarios | Success |\n|---|---|---|\n";
  for (const Json::Value& band : doc["by_wind"]) {
    md += "| " + std::to_string(band["wind_from_ms"].asInt()) + "\xE2\x80\x93" +
          std::to_string(band["wind_to_ms"].asInt()) + " | " + std::to_string(band["scenarios"].asUInt64()) + " | " +
          percent(band["success_rate"].asDouble()) + "% |\n";
  }
  md += "\n## Worst landings\n\n| Scenario | Error (m) | Wind (m/s) | Pad speed (m/s) |\n|---|---|---|---|\n";
  for (const Json::Value& item : doc["worst"]) {
    md += "| " + std::to_string(item["scenario"].asInt64()) + " | " + fixed(item["error_m"].asDouble(), 3) + " | " +
          fixed(item["wind_ms"].asDouble(), 3) + " | " + fixed(item["pad_speed_ms"].asDouble(), 3) + " |\n";
  }
  return md;
}

}  // namespace

int runSweepCombine(const CombineOptions& options) {
  // Null streams fall back to the standard output and error streams.
  std::FILE* out = options.out ? options.out : stdout;
  std::FILE* err = options.err ? options.err : stderr;
  std::fprintf(out, "Combining the results of every task in %s\n", options.inputs.c_str());
  std::fflush(out);

  // 1. Collect the tasks' summaries and rows; without a summary nothing is written.
  Collected found = collectResults(options.inputs);
  if (found.tasks.empty()) {
    std::fprintf(err, "No task results found in %s\n", options.inputs.c_str());
    std::fflush(err);
    // The function returns here before any output file is created.
    return 2;
  }
  std::vector<Json::Value>& tasks = found.tasks;
  // A missing task_index reads as 0. The stable sort keeps tasks with equal indices in the order
  // the walk found them.
  std::stable_sort(tasks.begin(), tasks.end(), [](const Json::Value& a, const Json::Value& b) {
    return asInteger(jsonMember(a, "task_index")) < asInteger(jsonMember(b, "task_index"));
  });
  printProgress(out, 30, "Merging " + std::to_string(tasks.size()) + " task results");

  // 2. Merge the rows into all-results.csv.
  const std::vector<RowRecord> records = mergeRows(found.rows, options.folder);
  printProgress(out, 60, "Computing statistics");

  // 3. Summarise, 4. render: summary.json and summary.md.
  const Summary summary = summarise(tasks, records);
  // summary.json is written before summary.md, and both come from the same summary document.
  writeTextFile(pathIn(options.folder, "summary.json"), toPrettyJson(summary.doc) + "\n");
  writeTextFile(pathIn(options.folder, "summary.md"), renderMarkdown(tasks, summary));

  // summary.landings is cast to long long so that it matches %lld on every platform.
  std::fprintf(out, "Combined %zu tasks from %zu worker(s): %zu scenarios, %lld landings, success rate %.1f%%\n",
               tasks.size(), summary.workers, summary.scenarios, static_cast<long long>(summary.landings),
               100 * summary.doc["success_rate"].asDouble());
  std::fflush(out);
  printProgress(out, 100, "Done");
  return 0;
}

}  // namespace tarnix::tasks
