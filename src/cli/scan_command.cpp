/*
 * Prints this machine's inventory, as indented JSON under --json or as the readable report
 * otherwise; always exits with 0.
 */
#include "cli/scan_command.h"

#include <iostream>

#include "config/json.h"
#include "inventory/inventory.h"

namespace tarnix::cli {

int scanCommand(CommandContext& context) {
  auto [doc, hash] = collectInventory(context.config);
  (void)hash;
  if (context.commandLine.hasFlag("--json")) {
    std::cout << toPrettyJson(doc) << "\n";
    std::cout.flush();
  } else {
    printInventory(doc);
  }
  return 0;
}

}  // namespace tarnix::cli
