#pragma once

// The commands that look at or change the configuration on the machine itself:
// pair, status, unpair, storage and share. Each returns the process exit code.

#include <string>

#include "cli/command_line.h"
#include "config/config.h"

namespace tarnix::cli {

// fromInstaller: called by the service installer (no "Start the worker with" line).
int pairCommand(const CommandLine& cl, WorkerConfig& config, const std::string& configPath, bool fromInstaller);
int statusCommand(const WorkerConfig& config, const std::string& configPath);
int unpairCommand(WorkerConfig& config, const std::string& configPath);
int storageCommand(const CommandLine& cl, WorkerConfig& config, const std::string& configPath, bool serviceMode);
int shareCommand(const CommandLine& cl, WorkerConfig& config, const std::string& configPath, bool serviceMode);

// A "--ca-bundle" given on the command line is stored with the record a command saves.
void keepCaBundleOption(const CommandLine& cl, WorkerConfig& saved);

// The line printed after storage or share changed the configuration.
std::string restartHint(bool serviceMode);

}  // namespace tarnix::cli
