#pragma once

// The Docker command-line client: the command lines the worker passes to
// "docker" and the readings of what it answers.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnix {

inline constexpr const char* kDockerProgram = "docker";
inline constexpr int kDockerRemoveTimeLimitSeconds = 60;

std::vector<std::string> dockerVersionArguments();
std::vector<std::string> dockerRuntimesArguments();

// A block run in a container.
struct DockerRunCommand {
  std::string containerName;
  std::string workFolder;                     // working folder inside the container
  std::vector<std::string> mounts;            // each the value of one "-v"
  std::vector<std::string> deviceArguments;   // passed as they are
  std::vector<std::pair<std::string, std::string>> environment;  // each one "-e NAME=VALUE"
  std::string image;
};
// "run", "--rm", "--name", ..., the image, then "python", "-u", "tarnix_runtime.py".
std::vector<std::string> dockerRunArguments(const DockerRunCommand& command);
// "rm", "-f", the container name (run with kDockerRemoveTimeLimitSeconds).
std::vector<std::string> dockerRemoveArguments(const std::string& containerName);

struct DockerVersion {
  bool running = false;
  std::string version;  // the server's version when running, else the client's
};
// The output of the version command: "client|server", the server part empty
// when the engine is not running.
DockerVersion parseDockerVersion(const std::string& output);
// The output of the runtimes command: the member names of one JSON object,
// in the object's order, without the standard runtimes. Empty when not an object.
std::vector<std::string> parseDockerGpuRuntimes(const std::string& output);

// Runs the version command; no value when "docker" cannot be started.
std::optional<DockerVersion> queryDockerVersion(int timeLimitSeconds);
// Runs the runtimes command; empty on any failure.
std::vector<std::string> queryDockerGpuRuntimes(int timeLimitSeconds);

}  // namespace tarnix
