#pragma once

// Python and Docker on this machine, and the advice texts for the user.

#include <json/json.h>

#include <string>
#include <utility>
#include <vector>

namespace tarnix {

struct PythonInfo {
  std::vector<std::string> command;  // empty when no suitable Python was found
  std::string version;
};

struct DockerInfo {
  bool installed = false;
  bool running = false;
  std::string version;
  std::vector<std::string> gpu_runtimes;
};

// Runs the command with "--version": (minor version, version text), or (-1, "").
std::pair<int, std::string> probePython(const std::vector<std::string>& command);
// Reads the version out of what "python --version" printed.
std::pair<int, std::string> pythonVersionFromOutput(const std::string& output);
// The interpreter shipped next to the worker, else the newest Python 3.8+ of
// "py -3", "python" and "python3".
PythonInfo detectPython();
// The same choice with the shipped interpreter's path given (empty: none).
PythonInfo choosePython(const std::string& shippedInterpreter);
// Where a Python shipped with the worker lies.
std::string shippedPythonPath();

DockerInfo detectDocker();

// Advice texts from the document built so far (os.family, accelerators, docker).
std::vector<std::string> makeHints(const Json::Value& doc);

}  // namespace tarnix
