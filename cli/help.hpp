// The texts generated from the command table: --help for the program and
// for each command, the shell completions and the man page.
#pragma once

#include <iosfwd>
#include <string_view>

#include "cli/app.hpp"
#include "cli/commands.hpp"

namespace tarvik::cli {

void printUsage(std::ostream& out, const Services& services);
void printCommandHelp(std::ostream& out, const CommandSpec& command, const Services& services);
// The completion script for bash, zsh or fish; UsageError for another shell.
void printCompletion(std::ostream& out, std::string_view shell);
// The man page tarvikws.1, in roff; date (yyyy-mm-dd) is the page's date.
void printManPage(std::ostream& out, const char* version, const char* date);

}  // namespace tarvik::cli
