/*
 * Builds the argument lists given to the docker program and reads what its version and runtimes
 * commands print. Each query runs its list through platform::captureCommand under the caller's
 * time limit and passes the captured text to the matching parser. The run and remove lists are
 * returned for the caller to execute.
 */
#include "inventory/docker_client.h"

#include <cctype>

#include "config/json.h"
#include "config/text.h"
#include "platform/process.h"

namespace tarnix {

std::vector<std::string> dockerVersionArguments() {
  return {"version", "--format", "{{.Client.Version}}|{{.Server.Version}}"};
}

std::vector<std::string> dockerRuntimesArguments() { return {"info", "--format", "{{json .Runtimes}}"}; }

std::vector<std::string> dockerRunArguments(const DockerRunCommand& c) {
  std::vector<std::string> args = {"run", "--rm", "--name", c.containerName, "--init", "-w", c.workFolder};
  for (const auto& m : c.mounts) {
    args.push_back("-v");
    args.push_back(m);
  }
  args.insert(args.end(), c.deviceArguments.begin(), c.deviceArguments.end());
  for (const auto& [name, value] : c.environment) {
    args.push_back("-e");
    args.push_back(name + "=" + value);
  }
  args.push_back(c.image);
  args.push_back("python");
  args.push_back("-u");
  args.push_back("tarnix_runtime.py");
  return args;
}

std::vector<std::string> dockerRemoveArguments(const std::string& containerName) {
  return {"rm", "-f", containerName};
}

DockerVersion parseDockerVersion(const std::string& output) {
  DockerVersion v;
  std::string text = trimSpace(output);
  std::size_t bar = text.find('|');
  // Without a bar, the whole trimmed text is the client version. With one, a non-empty part after
  // it replaces that version and marks the engine running: "X|Y" gives Y and running, "X|" gives X
  // and not running, and a second bar cuts Y short.
  v.version = trimSpace(text.substr(0, bar));
  if (bar != std::string::npos) {
    std::string rest = text.substr(bar + 1);
    std::string server = trimSpace(rest.substr(0, rest.find('|')));
    if (!server.empty()) {
      v.running = true;
      v.version = server;
    }
  }
  return v;
}

std::vector<std::string> parseDockerGpuRuntimes(const std::string& output) {
  std::vector<std::string> runtimes;
  Json::Value doc;
  if (!parseJson(output, doc) || !doc.isObject()) return runtimes;
  for (const std::string& name : doc.getMemberNames()) {
    // The standard runtimes are dropped, and any other member is kept as a GPU runtime.
    if (name == "runc" || name == "io.containerd.runc.v2" || name == "crun") continue;
    runtimes.push_back(name);
  }
  return runtimes;
}

std::optional<DockerVersion> queryDockerVersion(int timeLimitSeconds) {
  auto out = platform::captureCommand(kDockerProgram, dockerVersionArguments(), timeLimitSeconds);
  // Unlike the runtimes query, this one does not check the exit status, so output from a command
  // that started but failed is still parsed.
  if (!out) return std::nullopt;
  return parseDockerVersion(out->output);
}

std::vector<std::string> queryDockerGpuRuntimes(int timeLimitSeconds) {
  auto out = platform::captureCommand(kDockerProgram, dockerRuntimesArguments(), timeLimitSeconds);
  if (!out || out->exitStatus != 0) return {};
  return parseDockerGpuRuntimes(out->output);
}

}  // namespace tarnix
