/*
 * Parses the arguments after the program name. A usage error prints the sentence and usage text
 * and exits 64. Otherwise it runs serve or add and returns their exit code, prints the version, or
 * prints usage for help.
 */
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "companion/app.hpp"
#include "ostrel_version.hpp"

int main(int argc, char** argv) {
  using namespace ostrel::companion;
  auto parsed = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (auto* error = std::get_if<std::string>(&parsed)) {
    std::cerr << "ostrel-companion: " << *error << "\n" << usageText();
    return exitUsage;
  }
  auto& command = std::get<Command>(parsed);
  if (auto* serve = std::get_if<ServeOptions>(&command)) return runServe(*serve);
  if (auto* add = std::get_if<AddOptions>(&command)) return runAdd(*add);
  if (std::holds_alternative<VersionRequest>(command)) {
    std::cout << "ostrel-companion " << ostrel::version << "\n";
    return 0;
  }
  std::cout << usageText();
  return 0;
}
