/*
 * Entry point: passes every command-line word, the program name included, to the product's command
 * dispatcher.
 */
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/startup.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  return corvane::cli::Main(words, corvane::cli::ProductCommands());
}
