/*
 * Builds the text of the systemd unit and the launchd property list from a service plan, as
 * strings for the caller to write. Both take the command's words from serviceCommandWords. For
 * systemd the words are joined into one ExecStart line, with each path word passed through literal
 * and then quoted by systemdQuote. For launchd each word becomes its own XML-escaped string
 * element. Every path systemd sees goes through literal, so systemd does not expand its specifiers
 * or variables.
 */
#include "service/unit_texts.h"

#include <filesystem>

#include "platform/common/service_plan.h"
#include "platform/utf8_path.h"
#include "tarnix/build_constants.h"

namespace tarnix {
namespace {

std::string folderOf(const std::string& path) { return platform::utf8FromPath(platform::pathFromUtf8(path).parent_path()); }

// systemd expands "%" specifiers in paths, and "$" variables in the arguments of ExecStart: doubled,
// they stand for themselves.
std::string literal(const std::string& path, bool argument) {
  std::string out;
  for (char c : path) {
    // Each "%" is always doubled, but "$" only in arguments: "50%$HOME" becomes "50%%$$HOME" as an
    // argument and "50%%$HOME" as the program.
    if (c == '%' || (argument && c == '$')) out += c;
    out += c;
  }
  return out;
}

// The service's command line for ExecStart: its paths quoted, with "%" doubled and, after the
// program, "$" too; the log goes to the journal.
std::string execStartLine(const ServicePlan& plan) {
  std::string line;
  for (const auto& word : platform::serviceCommandWords(plan, plan.instance, false)) {
    // The first word is the program and every later word is an argument. Words not marked as paths
    // are added unchanged.
    const bool argument = !line.empty();
    if (argument) line += " ";
    line += word.path ? systemdQuote(literal(word.text, argument)) : word.text;
  }
  return line;
}

}  // namespace

std::string systemdQuote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // A backslash goes before each double quote and backslash, so a"b becomes "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string xmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string systemdUnitText(const ServicePlan& plan) {
  // A name longer than 13 characters adds the rest of the name, after a space, to the description.
  // A shorter name adds nothing.
  const std::string tail = plan.name.size() > 13 ? " " + plan.name.substr(13) : std::string();
  std::string t;
  t += "# Written by tarnix-worker service install. Settings are made in the Tarnix dashboard, not here.\n";
  t += "[Unit]\n";
  t += "Description=Tarnix worker" + tail + " (runs simulation jobs from the Tarnix dashboard)\n";
  t += std::string("Documentation=") + build::kPublicWeb + "\n";
  t += "Wants=network-online.target\n";
  t += "After=network-online.target\n";
  t += "\n";
  t += "[Service]\n";
  t += "Type=simple\n";
  t += "User=" + plan.runsAs + "\n";
  t += "ExecStart=" + execStartLine(plan) + "\n";
  t += "Restart=always\n";
  t += "RestartSec=10\n";
  t += "# Exit code 3: the worker was removed or unpaired in the dashboard; restarting would not help.\n";
  t += "RestartPreventExitStatus=3\n";
  t += "# The worker cancels running tasks (and everything they started) when it is stopped.\n";
  t += "KillMode=mixed\n";
  t += "TimeoutStopSec=40\n";
  t += "NoNewPrivileges=yes\n";
  t += "PrivateTmp=yes\n";
  t += "ProtectSystem=full\n";
  // systemd takes the rest of the line as the folder and refuses one in quotes.
  if (plan.programFolderLayout) t += "WorkingDirectory=" + literal(folderOf(plan.program), false) + "\n";
  // Both folders are quoted and have only "%" doubled, because they are not ExecStart arguments.
  t += "ReadWritePaths=" + systemdQuote(literal(folderOf(plan.configPath), false)) + " " +
       systemdQuote(literal(plan.dataFolder, false)) + "\n";
  t += "\n";
  t += "[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

std::string launchdPlistText(const ServicePlan& plan) {
  auto argument = [](const std::string& value) { return "    <string>" + value + "</string>\n"; };
  std::string t;
  t += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  t += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  t += "<plist version=\"1.0\">\n";
  t += "<dict>\n";
  t += std::string("  <key>Label</key><string>") + build::kLaunchdPrefix + plan.name + "</string>\n";
  t += "  <key>ProgramArguments</key>\n";
  t += "  <array>\n";
  // Each word is XML-escaped but not quoted, since each word is already its own string element.
  for (const auto& word : platform::serviceCommandWords(plan, plan.instance, true)) t += argument(xmlEscape(word.text));
  t += "  </array>\n";
  if (!plan.runsAs.empty()) t += "  <key>UserName</key><string>" + xmlEscape(plan.runsAs) + "</string>\n";
  t += "  <key>RunAtLoad</key><true/>\n";
  // launchd restarts the job only after an unsuccessful exit, so an exit with status 0 ends it.
  t += "  <key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>\n";
  t += "  <key>ThrottleInterval</key><integer>30</integer>\n";
  t += "  <key>ExitTimeOut</key><integer>40</integer>\n";
  t += "</dict>\n";
  t += "</plist>\n";
  return t;
}

}  // namespace tarnix
