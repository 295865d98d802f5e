/*
 * Turns the gateway's command line into an Options record, or into an error or help text for the
 * caller to print, and builds the usage and version texts. The kOptions table serves both sides:
 * ParseCommandLine looks names up in it to learn what value they take, and OptionList prints it. A
 * new option therefore needs a row there and also a place to store its value, in Set for a switch
 * or in the last branches of the parse loop otherwise. Nothing here prints or exits; the Outcome
 * tells the caller what to do.
 */
#include "gateway/cmdline.h"

#include <limits>
#include <optional>

#include <fmt/format.h>

#include "gateway/version.h"

namespace relvane::gateway {
namespace {

// The kind decides whether an option may take the next argument as its value: kInt and kText do
// when there is no "=", kSwitch does not.
enum class Kind { kSwitch, kInt, kText };

struct OptionDef {
  std::string_view name;
  Kind kind;
  std::string_view default_text;  // as printed in the list; empty for zero values
  std::string_view description;
};

// Sorted by name, the order of the option list.
constexpr OptionDef kOptions[] = {
    {"c", Kind::kSwitch, "", "create new CA and server certificates"},
    {"cs", Kind::kSwitch, "", "create new server certificates"},
    {"f", Kind::kText, "config.json", "gateway config file"},
    {"g", Kind::kText, "", "master gateway address in ipaddr:port format"},
    {"h", Kind::kSwitch, "", "show help"},
    {"l", Kind::kInt, "-1", "log level: 0 - no logging, 5 - most verbose, 3 - default"},
    {"v", Kind::kSwitch, "", "show version"},
};

// The match is exact and case-sensitive. The pointer goes into the constant table and stays valid;
// null means an undefined option.
const OptionDef* Find(std::string_view name) {
  for (const auto& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// A text in double quotes with quotes, backslashes and control bytes escaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Bytes from 0x80 up fall through to the last branch unchanged, so UTF-8 text stays readable.
    // The unsigned copy keeps them from comparing as negative, which would make them look like
    // control bytes.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Only these spellings count; "yes" or "tRUE" gives nullopt, which the parser reports as an error.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

// An integer with an optional sign and a base prefix (0x, 0o, 0b, or a
// leading 0 for octal); underscores may separate digits after a prefix.
// Returns the error text on failure.
std::optional<std::string_view> ParseInt(std::string_view s, std::int64_t* out) {
  constexpr std::string_view kSyntax = "parse error";
  constexpr std::string_view kRange = "value out of range";
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return kSyntax;
  int base = 10;
  bool prefixed = false;
  // A lone "0" is too short for a prefix and stays decimal. "010" loses its first 0 and is read in
  // base 8, giving 8, while "08" fails because 8 is no octal digit.
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lowers an ASCII letter, so 0X, 0O and 0B work as well.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16, prefixed = true, s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8, prefixed = true, s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2, prefixed = true, s.remove_prefix(2);
    } else {
      base = 8, prefixed = true, s.remove_prefix(1);
    }
  }
  // A prefix with nothing behind it, such as "0x", is a syntax error.
  if (s.empty()) return kSyntax;
  std::uint64_t v = 0;
  bool overflow = false;
  bool saw_digit = false;
  char prev = prefixed ? '_' : '0';  // an underscore may follow the prefix
  for (char c : s) {
    if (c == '_') {
      if (!prefixed || prev == '_') return kSyntax;
      prev = c;
      continue;
    }
    int d = c >= '0' && c <= '9'                     ? c - '0'
            : (c | 0x20) >= 'a' && (c | 0x20) <= 'z' ? (c | 0x20) - 'a' + 10
                                                     : 99;
    // The value 99 for other characters is above every base, so this one test refuses both foreign
    // characters and digits too large for the base.
    if (d >= base) return kSyntax;
    const auto b = static_cast<std::uint64_t>(base);
    // Tests v * b + d against the 64-bit maximum without computing it, since the product could
    // wrap. The loop goes on after an overflow so that a bad character later in the text is still
    // reported as a parse error and not as a range error.
    if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) / b) overflow = true;
    if (!overflow) v = v * b + static_cast<std::uint64_t>(d);
    saw_digit = true;
    prev = c;
  }
  if (!saw_digit || prev == '_') return kSyntax;
  // The negative side reaches one further: 9223372036854775808 is accepted with a minus sign and
  // out of range without one. Subtracting from unsigned 0 on return avoids negating a value that
  // int64 cannot hold as positive.
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (neg ? 1 : 0);
  if (overflow || v > limit) return kRange;
  *out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return std::nullopt;
}

// Called with names that Find has matched to a switch; a name not listed here would be dropped
// silently.
void Set(Options& o, std::string_view name, bool b) {
  if (name == "v") o.Version = b;
  if (name == "h") o.Help = b;
  if (name == "c") o.CreateCA = b;
  if (name == "cs") o.CreateServerCert = b;
}

}  // namespace

std::string OptionList(std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& o : kOptions) {
    // The line "  -c" is 4 characters long and takes a tab; "  -cs" has 5, and any line with a
    // type word is longer still, so their descriptions go on a line of their own.
    std::string line = fmt::format("  -{}", o.name);
    if (o.kind == Kind::kInt) line += " int";
    if (o.kind == Kind::kText) line += " string";
    // One-letter switches keep their description on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += o.description;
    if (!o.default_text.empty()) {
      line += o.kind == Kind::kText ? fmt::format(" (default {})", Quote(o.default_text))
                                    : fmt::format(" (default {})", o.default_text);
    }
    out += line + "\n";
  }
  return out;
}

ParseResult ParseCommandLine(std::string_view program, const std::vector<std::string>& args) {
  ParseResult r;
  // Options stored before the bad argument remain in Opts, so callers must look at Outcome first.
  auto fail = [&](std::string message) {
    r.Outcome = ParseOutcome::kError;
    r.ErrorOutput = message + "\n" + OptionList(program);
    return r;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" also ends the options here, as do an empty argument and plain text.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first argument that is not an option
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = arg.substr(dashes);
    // Refuses forms such as "---f" and "-=x", where no name follows the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(fmt::format("bad flag syntax: {}", arg));
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      // Cut at the first "=", so the value may contain more of them; "-f=" gives an empty value,
      // which is different from none.
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionDef* def = Find(name);
    if (def == nullptr) {
      // "help" is not in the table, so it is caught only after the lookup fails. "-h" is a normal
      // switch that sets Help and lets parsing go on.
      if (name == "help") {
        r.Outcome = ParseOutcome::kHelp;
        r.ErrorOutput = OptionList(program);
        return r;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (def->kind == Kind::kSwitch) {
      // A switch takes a value only after "=". In "-c false" the switch is on, and "false" then
      // ends the options as the first plain argument.
      bool on = true;
      if (value) {
        auto b = ParseBool(*value);
        if (!b) return fail(fmt::format("invalid boolean value {} for -{}: parse error", Quote(*value), name));
        on = *b;
      }
      Set(r.Opts, name, on);
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken whatever it looks like, so "-l -1" sets the level to -1.
      // Advancing i keeps it from being parsed as an option again.
      value = args[++i];
    }
    if (def->kind == Kind::kInt) {
      std::int64_t n = 0;
      if (auto e = ParseInt(*value, &n)) {
        return fail(fmt::format("invalid value {} for flag -{}: {}", Quote(*value), name, *e));
      }
      r.Opts.LogLevel = n;
    } else if (name == "f") {
      r.Opts.ConfigPath = std::string(*value);
    } else {
      r.Opts.MasterAddress = std::string(*value);
    }
  }
  return r;
}

std::string UsageText() {
  return "Usage:\n"
         "\trelvane [option]... \n"
         "\n"
         "Options:\n"
         "\t-f CONFIG_FILE_PATH\n"
         "\t\tspecify the configuration file (default: ./config.json)\n"
         "\n"
         "\t-l LOG_LEVEL\n"
         "\t\tspecify the log level (1: error only, 5: most verbose, 3: default)\n"
         "\n"
         "\t-c\n"
         "\t\tcreate the CA and server certificates for the gateway\n"
         "\t-cs\n"
         "\t\tcreate the server certificate using the existing CA certificate for the gateway\n"
         "\n"
         "\t-v\n"
         "\t\tshow the version of the gateway\n"
         "\n"
         "\t-h\n"
         "\t\tshow this help\n"
         "\n";
}

std::string VersionLine() { return fmt::format("{} {}\n", kProduct, BuildDate); }

}  // namespace relvane::gateway
