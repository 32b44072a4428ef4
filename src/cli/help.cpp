/*
 * Builds the usage text from two fixed raw-string halves joined around the default configuration
 * path, so the path appears inside the parentheses of the "--config" line.
 */
#include "cli/help.h"

namespace tarnix::cli {

std::string helpText(const std::string& defaultConfigPath) {
  // The HELP delimiter lets the text hold quotes, parentheses and backslashes without escapes.
  // This half stops right after "(default: " so the path can follow.
  static const char* const kBefore = R"HELP(Tarnix worker 0.13.2
Runs Tarnix simulation jobs on this machine. Connects only out to your Tarnix server over HTTPS.

Usage:
  tarnix-worker pair <CODE> [--server URL] [--data-folder PATH]
                     Connect this machine with the pairing code from the dashboard (Computing > My computing > Add a machine).
  tarnix-worker run [--slots N] [--no-jobs]
                     Start working: take jobs from the dashboard, report status every 30 s.
                     Tasks at a time, accelerators, presets and working hours are set in the dashboard
                     (Computing > your machine > Worker settings). --slots N overrides the task count.
                     --no-jobs only reports the machine and takes no jobs.
  tarnix-worker service install --code <CODE> [--server URL] [--data-folder PATH]
                     Install as a service that starts with the machine (needs sudo / an administrator
                     PowerShell), pair it and start it. Run it again to update the program.
                     The service runs the program in this folder and keeps its configuration (config),
                     log and data (data) here: one folder per worker. --service-name NAME picks its name.
  tarnix-worker service status | stop | start | uninstall
  tarnix-worker scan [--json]
                     Show the CPU, memory, disk, accelerators and Docker set-up the worker detects.
  tarnix-worker storage [--path PATH] [--max-gb N] [--off | --on]
                     The worker's own folder shared with Tarnix (datasets, uploads, results sent to datasets):
                     <data folder>/storage unless --path; --max-gb caps what Tarnix may write in it (0 = the disk).
                     Set here on the machine only; the dashboard shows it. Applied when the worker starts.
  tarnix-worker share list | add NAME PATH [--writable] | remove NAME
                     More folders this machine shares with Tarnix (read-only unless --writable).
                     pair and service install also take --storage PATH and --storage-max-gb N.
  tarnix-worker status
                     Show the configuration and check that the server can be reached.
  tarnix-worker unpair
                     Disconnect from the server and forget the token.
  tarnix-worker version

Options:
  --instance NAME    a second worker in the same folder (usually: one folder per worker instead): its own
                     configuration, data folder, log and service. Use the same --instance with every command.
  --config FILE      configuration file (default: )HELP";
  // Opens with the ")" that closes the default's parentheses, then lists the remaining global
  // options.
  static const char* const kAfter = R"HELP()
  --log-file FILE    also write the log to this file
  --ca-bundle FILE   extra CA certificates (PEM), for company proxies that inspect HTTPS
  -v, --verbose      more detail in the log
)HELP";
  // Example: for the path "/etc/worker.conf" the line reads "--config FILE configuration file
  // (default: /etc/worker.conf)".
  return std::string(kBefore) + defaultConfigPath + kAfter;
}

}  // namespace tarnix::cli
