#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace relvane::gateway {

// The options of the relvane command line.
struct Options {
  std::string ConfigPath = "config.json";  // -f
  std::string MasterAddress;               // -g
  std::int64_t LogLevel = -1;              // -l
  bool Version = false;                    // -v
  bool Help = false;                       // -h
  bool CreateCA = false;                   // -c
  bool CreateServerCert = false;           // -cs
};

enum class ParseOutcome {
  kOk,     // run with the options
  kHelp,   // -help: print the option list, status 0
  kError,  // undefined option or bad value: print the error and list, status 2
};

struct ParseResult {
  ParseOutcome Outcome = ParseOutcome::kOk;
  Options Opts;
  // What goes to standard error for kHelp and kError.
  std::string ErrorOutput;
};

// Parses the arguments after the program name. Options take one or two
// dashes, values after "=" or as the next argument, switches an optional
// "=true"/"=false"; parsing stops at the first argument that is not an option
// (or after "--"). A repeated option keeps its last value.
ParseResult ParseCommandLine(std::string_view program, const std::vector<std::string>& args);

// The parser's own list of options with descriptions and defaults.
std::string OptionList(std::string_view program);

// The usage text printed by -h (21 lines).
std::string UsageText();

// The line printed by -v.
std::string VersionLine();

}  // namespace relvane::gateway
