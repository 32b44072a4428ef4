#pragma once

namespace tarnix::cli {

// The program: parses the command line, applies the global options, reads
// the configuration and runs one command. Returns the process exit code.
int runProgram(int argc, char** argv);

}  // namespace tarnix::cli
