// The archived Linux program (make dist) beside the development build: the idle footprint of a
// paired worker and the start-up of a built-in task.
//
//   bench_footprint [SECONDS] [DIST-FOLDER] [--system-cas] [--keep-alive N] [--before FOLDER]
//       (default 120 and the dist folder of the source tree)
//
// Idle: each program is paired with a development server of its own that offers no task and
// shares one empty data folder (claims every 10 s, heartbeat every 10 s, data role on), runs
// "run" and, once its first heartbeat and inventory are in and 45 s more have passed (the data
// service's polls have slowed to their idle pace, one each 10 s, by then), is watched
// for SECONDS: processor time per 30 s, resident memory, proportional memory (PSS), the
// mappings that hold the most of it, and each thread's processor time and wake-ups (voluntary
// context switches). The two workers idle at the same time. With --system-cas their CA file is
// the system's bundle with the server's CA appended, as a worker that trusts the system's
// certificates loads it, instead of the server's CA alone. With --keep-alive N the servers close
// a connection idle for N seconds (as --keep-alive 5, every request of an idle worker is then a
// new connection). With --before FOLDER the Linux archive in FOLDER (an earlier make dist) idles
// beside the two, for a before-and-after comparison in one run.
//
// Start-up: the time from starting "PROGRAM task sweep ..." (as the worker starts a built-in
// task) to its first output line, the median and the fastest of 20 starts.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace fs = std::filesystem;
using tarnix::test::ProcessOptions;
using tarnix::test::ProcessOutput;
using tarnix::test::TempDir;
using tarnix::test::WatchedProcess;

namespace {

// A program of the system, found on PATH (the test support starts programs by path).
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  }
  return name;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// utime + stime in clock ticks, from a /proc/.../stat text.
long long statTicks(const std::string& text) {
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stoll(field);
  }
  return ticks;
}

long kiBField(const std::string& text, const std::string& name) {
  const std::size_t at = text.find("\n" + name + ":");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + name.size() + 2);
}

// Nanoseconds a thread has run, from its schedstat (exact, where the ticks of stat are 10 ms).
long long runNanoseconds(const std::string& schedstat) { return std::atoll(schedstat.c_str()); }

// One thread: its name, processor ticks, nanoseconds run and voluntary context switches.
struct ThreadSample {
  std::string name;
  long long ticks = 0;
  long long nanoseconds = 0;
  long switches = 0;
};

struct Sample {
  long long ticks = 0;
  std::map<int, ThreadSample> threads;
};

Sample sample(pid_t pid) {
  Sample s;
  const std::string base = "/proc/" + std::to_string(pid);
  s.ticks = statTicks(slurp(base + "/stat"));
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(base + "/task", ec)) {
    ThreadSample t;
    const std::string stat = slurp(entry.path().string() + "/stat");
    t.ticks = statTicks(stat);
    t.nanoseconds = runNanoseconds(slurp(entry.path().string() + "/schedstat"));
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open != std::string::npos && close != std::string::npos) t.name = stat.substr(open + 1, close - open - 1);
    t.switches = kiBField("\n" + slurp(entry.path().string() + "/status"), "voluntary_ctxt_switches");
    s.threads[std::stoi(entry.path().filename().string())] = t;
  }
  return s;
}

// The mappings that hold the most resident memory, by file (or [heap], anonymous, ...).
std::vector<std::pair<long, std::string>> residentByMapping(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, std::pair<long, long>> byName;  // rss, pss
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode;
      fields >> range >> perms >> offset >> dev >> inode;
      std::getline(fields, name);
      name.erase(0, name.find_first_not_of(' '));
      if (name.empty()) name = "[anonymous]";
      name = fs::path(name).filename().string();
    } else if (line.rfind("Rss:", 0) == 0) {
      byName[name].first += std::atol(line.c_str() + 4);
    } else if (line.rfind("Pss:", 0) == 0) {
      byName[name].second += std::atol(line.c_str() + 4);
    }
  }
  std::vector<std::pair<long, std::string>> out;
  for (const auto& [n, v] : byName) {
    char text[200];
    std::snprintf(text, sizeof text, "%-28s RSS %6.2f MiB  PSS %6.2f MiB", n.c_str(), v.first / 1024.0, v.second / 1024.0);
    out.emplace_back(v.first, text);
  }
  std::sort(out.rbegin(), out.rend());
  if (out.size() > 8) out.resize(8);
  return out;
}

// A worker paired with a development server of its own, running "run".
struct IdleWorker {
  std::string label, program;
  TempDir dir;
  std::unique_ptr<WatchedProcess> server, worker;
  ProcessOptions env;
  bool systemCas = false;
  int keepAliveSeconds = 0;  // 0: the development server's own

  // The server's CA, or the system's bundle with it appended.
  std::string caFile(const std::string& serverCa) const {
    if (!systemCas) return serverCa;
    std::string bundle;
    for (const char* path : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"}) {
      if (fs::is_regular_file(path)) {
        bundle = slurp(path);
        break;
      }
    }
    tarnix::test::writeFile(dir.file("bundle.pem"), bundle + "\n" + slurp(serverCa));
    return dir.file("bundle.pem");
  }

  bool start(std::string& why) {
    env.env["HOME"] = dir.path();
    env.env["XDG_CONFIG_HOME"] = std::nullopt;
    fs::create_directories(dir.file("shared"));
    std::vector<std::string> serverArgs{"--state", dir.file("state"), "--data-folder", dir.file("shared")};
    if (keepAliveSeconds > 0) serverArgs.insert(serverArgs.end(), {"--keep-alive", std::to_string(keepAliveSeconds)});
    server = std::make_unique<WatchedProcess>(TARNIX_DEVSERVER_BIN, serverArgs);
    const std::string code = server->waitForLine("Pairing code: ").value_or("");
    const std::string address = server->waitForLine("Address: ").value_or("");
    const std::string ca = server->waitForLine("CA file: ").value_or("");
    if (code.empty()) {
      why = "the development server did not start: " + server->err();
      return false;
    }
    const ProcessOutput paired = tarnix::test::runProcess(
        program, {"pair", code, "--server", address, "--ca-bundle", caFile(ca), "--config", dir.file("config/worker.json"),
                  "--data-folder", dir.file("data")},
        env);
    if (paired.exitCode != 0) {
      why = program + " pair: " + paired.out + paired.err;
      return false;
    }
    worker = std::make_unique<WatchedProcess>(program, std::vector<std::string>{"run", "--config", dir.file("config/worker.json")},
                                              env);
    return true;
  }
  bool heartbeating() const { return fs::exists(dir.file("state/workers/1/heartbeat.json")); }
};

// Milliseconds from starting the program to its first line of standard output.
double firstLineMs(const std::string& program, const std::vector<std::string>& args, const std::string& folder) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string cwd = fs::current_path().string();
  fs::current_path(folder);
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  fs::current_path(cwd);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  double ms = -1;
  if (failed == 0) {
    char c;
    while (read(fds[0], &c, 1) == 1) {
      if (c == '\n') {
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        break;
      }
    }
    char rest[4096];
    while (read(fds[0], rest, sizeof rest) > 0) {
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  close(fds[0]);
  return ms;
}

void printIdle(IdleWorker& w, const Sample& a, const Sample& b, int seconds) {
  const pid_t pid = w.worker->pid();
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
  const std::string rollup = slurp("/proc/" + std::to_string(pid) + "/smaps_rollup");
  const double cpu = static_cast<double>(b.ticks - a.ticks) / tick;
  std::printf("\n%s (%s)\n", w.label.c_str(), w.program.c_str());
  std::printf("  idle %d s: CPU %.3f s, %.4f s per 30 s (goal <= 0.01)\n", seconds, cpu, cpu * 30.0 / seconds);
  std::printf("  resident %.2f MiB (goal < 10; anonymous %.2f, files %.2f), PSS %.2f MiB (goal < 5)\n",
              kiBField(status, "VmRSS") / 1024.0, kiBField(status, "RssAnon") / 1024.0,
              kiBField(status, "RssFile") / 1024.0, kiBField("\n" + rollup, "Pss") / 1024.0);
  // The threads alive at both readings, to the nanosecond (threads that came and went between
  // them count in the total above only).
  long long nanoseconds = 0;
  for (const auto& [tid, t] : b.threads) {
    const auto before = a.threads.find(tid);
    if (before != a.threads.end()) nanoseconds += t.nanoseconds - before->second.nanoseconds;
  }
  std::printf("  threads: %zu, the lasting ones' CPU %.4f s, %.4f s per 30 s\n", b.threads.size(), nanoseconds / 1e9,
              nanoseconds / 1e9 * 30.0 / seconds);
  for (const auto& [tid, t] : b.threads) {
    const auto before = a.threads.find(tid);
    const bool lasting = before != a.threads.end();
    const long long ticks = t.ticks - (lasting ? before->second.ticks : 0);
    const long long ns = t.nanoseconds - (lasting ? before->second.nanoseconds : 0);
    const long wakeups = t.switches - (lasting ? before->second.switches : 0);
    std::printf("    %-16s %d: CPU %.3f s (%.1f ms run), %.1f wake-ups per s\n", t.name.c_str(), tid, ticks / tick,
                ns / 1e6, static_cast<double>(wakeups) / seconds);
  }
  std::printf("  the mappings holding the most:\n");
  for (const auto& [rss, text] : residentByMapping(pid)) std::printf("    %s\n", text.c_str());
}

// The command line: SECONDS and DIST-FOLDER in that order, options anywhere.
struct Options {
  int seconds = 120;
  std::string dist = TARNIX_DIST_FOLDER;
  std::string before;  // a folder with an earlier archive, idling beside the others
  bool systemCas = false;
  int keepAliveSeconds = 0;  // 0: the development server's own
};

Options readOptions(int argc, char** argv) {
  Options o;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--system-cas") {
      o.systemCas = true;
    } else if (arg == "--before" && i + 1 < argc) {
      o.before = argv[++i];
    } else if (arg == "--keep-alive" && i + 1 < argc) {
      o.keepAliveSeconds = std::max(1, std::atoi(argv[++i]));
    } else if (positional++ == 0) {
      o.seconds = std::max(30, std::atoi(arg.c_str()));
    } else {
      o.dist = arg;
    }
  }
  return o;
}

// The program of the Linux archive in `dist`, unpacked into `into`; empty when there is none.
std::string unpackArchived(const std::string& dist, const TempDir& into) {
  std::string archive;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dist, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find("-linux-x86_64.tar.gz") != std::string::npos) archive = entry.path().string();
  }
  if (archive.empty()) {
    std::fprintf(stderr, "No Linux archive in %s: run make dist first.\n", dist.c_str());
    return {};
  }
  if (tarnix::test::runProcess(onPath("tar"), {"-xzf", archive, "-C", into.path()}).exitCode != 0) return {};
  for (const auto& entry : fs::recursive_directory_iterator(into.path())) {
    if (entry.path().filename() == "tarnix-worker") return entry.path().string();
  }
  return {};
}

bool overGoal(const IdleWorker& w, const Sample& a, const Sample& b, int seconds) {
  const std::string base = "/proc/" + std::to_string(w.worker->pid());
  const double per30 = static_cast<double>(b.ticks - a.ticks) / sysconf(_SC_CLK_TCK) * 30.0 / seconds;
  return kiBField(slurp(base + "/status"), "VmRSS") >= 10 * 1024 ||
         kiBField("\n" + slurp(base + "/smaps_rollup"), "Pss") >= 5 * 1024 || per30 > 0.01;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = readOptions(argc, argv);
  const int seconds = options.seconds;

  // The archived programs, unpacked.
  TempDir unpacked, unpackedBefore;
  const std::string archived = unpackArchived(options.dist, unpacked);
  if (archived.empty()) return 2;
  std::vector<std::pair<std::string, std::string>> programs{{"archived program", archived},
                                                            {"development build", TARNIX_WORKER_BIN}};
  if (!options.before.empty()) {
    const std::string earlier = unpackArchived(options.before, unpackedBefore);
    if (earlier.empty()) return 2;
    programs.emplace_back("archived program, before", earlier);
  }

  std::vector<std::unique_ptr<IdleWorker>> workers;
  for (const auto& [label, program] : programs) {
    auto w = std::make_unique<IdleWorker>();
    w->label = label;
    w->program = program;
    w->systemCas = options.systemCas;
    w->keepAliveSeconds = options.keepAliveSeconds;
    std::string why;
    if (!w->start(why)) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return 1;
    }
    workers.push_back(std::move(w));
  }
  // Start-up (scan, first heartbeat, inventory, the first folder walk, the data service's first
  // ten polls 4 s apart) is not idle time.
  const auto allHeartbeating = [&] {
    return std::all_of(workers.begin(), workers.end(), [](const auto& w) { return w->heartbeating(); });
  };
  for (int i = 0; i < 600 && !allHeartbeating(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::seconds(45));
  std::vector<Sample> before;
  for (auto& w : workers) before.push_back(sample(w->worker->pid()));
  std::printf("Idle footprint over %d s, paired, claims on, nothing offered, data role on%s%s:\n", seconds,
              options.systemCas ? ", the system's CA bundle" : "",
              options.keepAliveSeconds > 0
                  ? (", idle connections closed by the server after " + std::to_string(options.keepAliveSeconds) + " s").c_str()
                  : "");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  int status = 0;
  for (std::size_t i = 0; i < workers.size(); ++i) {
    const Sample after = sample(workers[i]->worker->pid());
    printIdle(*workers[i], before[i], after, seconds);
    if (i == 0 && overGoal(*workers[i], before[i], after, seconds)) status = 1;
  }
  workers.clear();

  // Start-up of a built-in task.
  std::printf("\nStart-up of a built-in task (task sweep) to its first output line, 20 starts:\n");
  for (const auto& [label, program] : programs) {
    TempDir folder;
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
      times.push_back(firstLineMs(program, {"task", "sweep", "--index", "0", "--count", "1", "--scenarios", "12",
                                            "--seed", "5", "--wind-max", "11", "--trials", "4"},
                                  folder.path()));
    }
    std::sort(times.begin(), times.end());
    std::printf("  %-26s median %6.2f ms, fastest %6.2f ms\n", label.c_str(), times[times.size() / 2], times[0]);
  }
  return status;
}
