// tarnix-devserver: a development platform server for trying the worker on this machine.
// See README.md in this folder.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/json.h"
#include "devserver/dev_server.h"

namespace {

// Reads the command line into DevServerOptions, starts a DevServer, prints the lines needed to
// pair a worker, then polls until a signal arrives or, with --exit-when-done, until every job is
// done. parseArguments first sorts the arguments into last values, repeated lists and flags.
// readJobOptions, readSettingsFile and readDataAndUpdateOptions then check and convert them in
// that order, because --block-deliver needs the block job and the data folders already read. The
// signal handlers only set stopSignal, which serve checks every 200 ms. Usage errors exit with 2,
// other failures with 1.
volatile std::sig_atomic_t stopSignal = 0;

// The handler only sets the flag, since volatile sig_atomic_t is the type a signal handler may
// portably write. Stopping the server happens later in serve, on the main thread.
void onSignal(int) { stopSignal = 1; }

// Printed unchanged for --help. What parseArguments actually accepts is decided by kValueOptions
// and kFlags, so a new option has to be added there as well.
const char* kUsage =
    "Usage: tarnix-devserver [--state DIR] [--port N] [--settings FILE] [--sweep N] [--benchmark]\n"
    "                        [--exit-when-done] [options]\n"
    "A development platform server on 127.0.0.1 over HTTPS, for trying tarnix-worker on this machine.\n"
    "\n"
    "  --state DIR              folder for its certificates, workers, events and files (default: devserver-state)\n"
    "  --resume                 take up the jobs of the state folder where the last run left them (each job\n"
    "                           is saved there on every change); the job options start jobs only when\n"
    "                           there are none (give a block job's --block again)\n"
    "  --port N                 port to listen on (default: one the system picks)\n"
    "  --keep-alive N           seconds an idle connection is kept open (default: 120)\n"
    "  --settings FILE          the Worker settings (a JSON object) sent to workers\n"
    "  --code CODE              pairing code to accept (default: a new random one)\n"
    "  --heartbeat-seconds N    heartbeat interval asked of workers (default: 10)\n"
    "  --task-timeout N         hand a task out again after N s without word from its worker (default: 600)\n"
    "  --sweep N                a landing sweep split into N tasks, then combined\n"
    "    --scenarios S          scenarios of the sweep (default: 400)\n"
    "    --trials T             noise trials per scenario (default: 100)\n"
    "    --seed R               seed (default: 1)\n"
    "    --wind-max W           largest wind in m/s (default: 12)\n"
    "  --benchmark              an accelerator benchmark job\n"
    "    --benchmark-duration D seconds (default: 5)\n"
    "  --block FILE             a job whose tasks run the Python file FILE as a blueprint block\n"
    "    --block-tasks N        number of tasks (default: 1)\n"
    "    --block-dataset DIR    a folder whose files the block gets as a downloaded dataset\n"
    "    --block-deliver ID[:ROOT] the files the block writes under outputs/out/ are delivered into data\n"
    "                           folder ID (see --data-folder), under its subfolder ROOT\n"
    "  --data-folder DIR        a dashboard data folder for the data role (repeatable; ids 1, 2, ...)\n"
    "  --transfer OP:PATH       a transfer in the first data folder (repeatable): get:PATH (into the\n"
    "                           state folder), put:PATH[=FILE] (FILE or a short text), delete:PATH\n"
    "  --update-version V       offer workers an update to worker version V ...\n"
    "    --update-program FILE  ... with this program file (both options together), or the program of\n"
    "                           a release archive of make dist, or of the folder of them (dist)\n"
    "    --update-platform TAG  ... for the platform TAG (default: the archive's, else this server's\n"
    "                           own, e.g. linux-x64); with a folder it picks the archive\n"
    "  --scan ID[:SUB[:PATTERNS]] a dataset scan of data folder ID (repeatable), of its subfolder SUB,\n"
    "                           of the files matching PATTERNS (as *.png,*.csv); prints what arrived\n"
    "  --cancel-running         cancel each task, as the dashboard does, once its worker reports it running\n"
    "  --exit-when-done         stop when every job is done: exit code 0, or 1 when a task failed\n";

// Options that take a value, given either as "--opt=value" or as the next argument.
const std::set<std::string> kValueOptions = {
    "--state",  "--port",   "--settings", "--code",     "--heartbeat-seconds", "--task-timeout", "--sweep",
    "--scenarios", "--trials", "--seed",  "--wind-max", "--benchmark-duration", "--data-folder", "--transfer",
    "--update-version", "--update-program", "--update-platform", "--scan", "--block", "--block-tasks", "--block-dataset",
    "--block-deliver", "--keep-alive"};
// Flags must not carry "=value". "-h" is mapped to "--help" before it is looked up.
const std::set<std::string> kFlags = {"--benchmark", "--cancel-running", "--exit-when-done", "--resume", "--help"};

// values keeps only the last value of each option, so repeating a single-value option quietly
// keeps the last one. lists keeps every value in order, for --data-folder, --transfer and --scan.
struct Arguments {
  std::map<std::string, std::string> values;
  std::map<std::string, std::vector<std::string>> lists;  // every value of a repeated option
  std::set<std::string> flags;
};

// Stops at the first bad argument and leaves its message in error. Arguments that do not start
// with "--" (other than "-h") are reported as unknown options.
bool parseArguments(int argc, char** argv, Arguments& out, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasValue = false;
    const auto eq = arg.find('=');
    // The split happens at the first '=', so "--transfer=put:a=b" gives the value "put:a=b" and
    // the '=' of the transfer survives.
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasValue = true;
    }
    if (arg == "-h") arg = "--help";
    if (kFlags.count(arg)) {
      if (hasValue) {
        error = arg + " takes no value.";
        return false;
      }
      out.flags.insert(arg);
    } else if (kValueOptions.count(arg)) {
      if (!hasValue) {
        if (i + 1 >= argc) {
          error = arg + " needs a value.";
          return false;
        }
        // The next argument becomes the value whatever it looks like, even one starting with "--".
        value = argv[++i];
      }
      // Each value goes into both maps. Callers read lists for repeatable options and values for
      // the rest.
      out.values[arg] = value;
      out.lists[arg].push_back(value);
    } else {
      error = "Unknown option '" + arg + "'.";
      return false;
    }
  }
  return true;
}

// A whole number within limits; false with a message otherwise.
bool number(const Arguments& a, const std::string& name, long long low, long long high, long long& out,
            std::string& error) {
  // An absent option succeeds and leaves out untouched, so the caller's starting value acts as the
  // default.
  auto it = a.values.find(name);
  if (it == a.values.end()) return true;
  try {
    std::size_t used = 0;
    const long long v = std::stoll(it->second, &used);
    // std::stoll must use the whole text: for "12x", used is 2 of 3 characters and the value is
    // rejected. Text that is not a number, or too large, throws and falls through to the same
    // message.
    if (used == it->second.size() && v >= low && v <= high) {
      out = v;
      return true;
    }
  } catch (const std::exception&) {
  }
  error = name + " takes a whole number from " + std::to_string(low) + " to " + std::to_string(high) + ".";
  return false;
}

int usageError(const std::string& message) {
  std::fprintf(stderr, "%s\nRun tarnix-devserver --help.\n", message.c_str());
  return 2;
}

using namespace tarnix;

// The numbers of the command line and the jobs they describe; false with a message.
bool readJobOptions(Arguments& a, devserver::DevServerOptions& o, std::string& error) {
  // These starting values are the defaults for absent options and match the usage text. For
  // example, --heartbeat-seconds defaults to 10, which is also its lowest allowed value.
  long long port = 0, heartbeat = 10, timeout = 600, sweep = 0, scenarios = 400, trials = 100, seed = 1,
            duration = 5, blockTasks = 1, keepAlive = 120;
  // The checks short-circuit, so error holds the message of the first bad option only.
  if (!number(a, "--port", 0, 65535, port, error) || !number(a, "--keep-alive", 1, 3600, keepAlive, error) ||
      !number(a, "--heartbeat-seconds", 10, 600, heartbeat, error) ||
      !number(a, "--task-timeout", 10, 86400, timeout, error) || !number(a, "--sweep", 1, 999, sweep, error) ||
      !number(a, "--scenarios", 1, 1000000, scenarios, error) || !number(a, "--trials", 1, 10000, trials, error) ||
      !number(a, "--seed", 0, INT64_MAX, seed, error) ||
      !number(a, "--benchmark-duration", 5, 3600, duration, error) ||
      !number(a, "--block-tasks", 1, 100000, blockTasks, error)) {
    return false;
  }
  // These casts to int cannot overflow, because every bound checked above fits in an int.
  o.port = static_cast<int>(port);
  o.keepAliveSeconds = static_cast<int>(keepAlive);
  o.heartbeatSeconds = static_cast<int>(heartbeat);
  o.taskTimeoutSeconds = static_cast<int>(timeout);
  if (a.values.count("--code")) o.pairingCode = a.values["--code"];
  // --scenarios, --trials, --seed and --wind-max only take effect with --sweep. Given alone, they
  // are still range-checked above.
  if (a.values.count("--sweep")) {
    devserver::SweepJob s;
    s.tasks = static_cast<int>(sweep);
    s.scenarios = scenarios;
    s.trials = trials;
    s.seed = seed;
    if (a.values.count("--wind-max")) {
      try {
        std::size_t used = 0;
        s.windMax = std::stod(a.values["--wind-max"], &used);
        // The negated range test also rejects NaN, since every comparison with NaN is false.
        if (used != a.values["--wind-max"].size() || !(s.windMax >= 0 && s.windMax <= 40)) throw std::exception();
      } catch (const std::exception&) {
        error = "--wind-max takes a number from 0 to 40.";
        return false;
      }
    }
    o.sweep = s;
  }
  if (a.flags.count("--benchmark")) {
    devserver::BenchmarkJob b;
    b.durationSeconds = static_cast<int>(duration);
    o.benchmark = b;
  }
  // --block-tasks and --block-dataset only matter with --block. The delivery fields of the block
  // job are filled later, by readDataAndUpdateOptions.
  if (a.values.count("--block")) {
    devserver::BlockJob b;
    b.programFile = a.values["--block"];
    b.tasks = static_cast<int>(blockTasks);
    if (a.values.count("--block-dataset")) b.datasetFolder = a.values["--block-dataset"];
    o.block = b;
  }
  return true;
}

// The settings file; false with a message on standard error.
bool readSettingsFile(Arguments& a, devserver::DevServerOptions& o) {
  if (!a.values.count("--settings")) return true;
  std::ifstream in(a.values["--settings"], std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json::Value settings;
  // Reading through istreambuf_iterator leaves the stream state untouched, so !in is true only
  // when the file could not be opened. Such a failure returns 1 from main rather than the usage
  // code 2, and the message is printed here.
  if (!in || !parseJson(text, settings) || !settings.isObject()) {
    std::fprintf(stderr, "%s is not a JSON object of Worker settings.\n", a.values["--settings"].c_str());
    return false;
  }
  o.settings = settings;
  return true;
}

// Data folders, transfers, scans, the block's delivery and the offered update; false with a message.
bool readDataAndUpdateOptions(Arguments& a, devserver::DevServerOptions& o, std::string& error) {
  // Data folders are read before scans because each scan order is checked against the number of
  // folders.
  if (!devserver::readDataOptions(a.lists["--data-folder"], a.lists["--transfer"], o.data, error) ||
      !devserver::readScanOrders(a.lists["--scan"], o.data.folders.size(), o.scans, error)) {
    return false;
  }
  if (a.values.count("--block-deliver")) {
    const std::string& value = a.values["--block-deliver"];
    const auto colon = value.find(':');
    // The id is the text before the first ':', at most six digits. "2:out/run" gives folder 2 with
    // root "out/run"; "2" alone gives folder 2 with an empty root.
    const auto folder = devserver::decimalNumber(value.substr(0, colon), 6);
    const std::string root = colon == std::string::npos ? "" : value.substr(colon + 1);
    // Requires o.block, which readJobOptions has already filled, and an id from 1 to the number of
    // data folders.
    if (!o.block || !folder || *folder < 1 || *folder > o.data.folders.size() ||
        (!root.empty() && !devserver::isSafeRelativePath(root))) {
      error = "--block-deliver takes the id of a --data-folder and a relative subfolder, with --block.";
      return false;
    }
    o.block->deliverFolder = static_cast<int>(*folder);
    o.block->deliverRoot = root;
  }
  if (a.values.count("--update-version") != a.values.count("--update-program")) {
    error = "--update-version and --update-program go together.";
    return false;
  }
  if (a.values.count("--update-version")) {
    // An empty platform is passed on when --update-platform is absent; OfferedUpdate reads that as
    // this machine's platform.
    o.update = devserver::OfferedUpdate{a.values["--update-version"], a.values["--update-program"],
                                       a.values.count("--update-platform") ? a.values["--update-platform"] : ""};
  }
  return true;
}

// What the server offers and how to pair with it; the soak and the tests read these lines.
void printBanner(const devserver::DevServer& server, const devserver::DevServerOptions& o) {
  std::printf("Tarnix development server\n");
  std::printf("Address: %s\n", server.address().c_str());
  std::printf("CA file: %s\n", server.caFile().c_str());
  std::printf("State folder: %s\n", server.stateFolder().c_str());
  if (o.sweep) {
    std::printf("Job: landing sweep in %d tasks and a combine step (%lld scenarios x %lld trials)\n",
                o.sweep->tasks, static_cast<long long>(o.sweep->scenarios),
                static_cast<long long>(o.sweep->trials));
  }
  if (o.benchmark) std::printf("Job: accelerator benchmark (%d s)\n", o.benchmark->durationSeconds);
  if (o.block) std::printf("Job: block %s in %d task(s)\n", o.block->programFile.c_str(), o.block->tasks);
  for (const std::string& line : devserver::describeData(o.data)) std::printf("%s\n", line.c_str());
  if (o.update) {
    std::printf("Update: %s from %s\n", server.offeredUpdate().c_str(), o.update->programFile.c_str());
  }
  for (const std::string& line : devserver::describeScans(o.scans)) std::printf("%s\n", line.c_str());
  std::printf("Pair a worker: tarnix-worker pair %s --server %s --ca-bundle %s\n", server.pairingCode().c_str(),
              server.address().c_str(), server.caFile().c_str());
  std::printf("Pairing code: %s\n", server.pairingCode().c_str());
  // Standard output is fully buffered when it goes to a pipe, so the flush lets a reading test see
  // the banner at once.
  std::fflush(stdout);
}

// Answers until a signal, or with exitWhenDone until every job is done; the exit code.
int serve(devserver::DevServer& server, bool exitWhenDone) {
  // A signal is noticed within one 200 ms pause.
  while (!stopSignal) {
    if (exitWhenDone && server.allJobsDone()) {
      // Let the last answer reach its worker before the server goes away.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      // failed is read after the pause, so it also reflects any report that arrived during it.
      const bool failed = server.anyTaskFailed();
      for (const std::string& file : server.resultFiles()) std::printf("Result: %s\n", file.c_str());
      std::printf("All jobs are done%s.\n", failed ? "; a task did not succeed" : "");
      std::fflush(stdout);
      server.stop();
      return failed ? 1 : 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // A stop by signal always exits with 0, whatever the tasks did.
  std::printf("Stopped.\n");
  std::fflush(stdout);
  server.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments a;
  std::string error;
  if (!parseArguments(argc, argv, a, error)) return usageError(error);
  // --help is honoured only after the whole command line has parsed, so an unknown option still
  // gives a usage error.
  if (a.flags.count("--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  devserver::DevServerOptions o;
  // A relative state folder is taken from the current directory.
  o.stateFolder = a.values.count("--state") ? a.values["--state"] : "devserver-state";
  if (!readJobOptions(a, o, error)) return usageError(error);
  if (!readSettingsFile(a, o)) return 1;
  if (!readDataAndUpdateOptions(a, o, error)) return usageError(error);
  o.cancelRunning = a.flags.count("--cancel-running") > 0;
  o.resume = a.flags.count("--resume") > 0;
  const bool exitWhenDone = a.flags.count("--exit-when-done") > 0;

  // The handlers are installed only after the options are read. SIGPIPE is ignored so that writing
  // to a connection the peer has closed returns an error instead of ending the process.
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::signal(SIGPIPE, SIG_IGN);

  try {
    // The constructor throws when the state folder cannot be prepared or listening fails. The
    // catch below turns that into exit code 1.
    devserver::DevServer server(o);
    printBanner(server, o);
    return serve(server, exitWhenDone);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
}
