/*
 * Entry point: passes the arguments to runProgram and returns its exit code.
 */
#include "cli/app.h"

int main(int argc, char** argv) { return tarnix::cli::runProgram(argc, argv); }
