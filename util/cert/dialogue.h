#pragma once

// The console dialogue that creates the gateway's certificates: questions go
// to an output stream, answers are read line by line.

#include <array>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "util/cert/cert.h"
#include "util/cert/storage.h"
#include "util/err/error.h"

namespace relvane::util::cert {

// Splits the input into lines at line feeds, dropping a carriage return
// before the line feed; a last line without a line feed counts. A line longer
// than kMaxLine bytes is a read error, after which nothing more is read.
class LineReader {
 public:
  static constexpr std::size_t kMaxLine = 65535;
  explicit LineReader(std::istream& in) : in_(in) {}
  // The next line; the error "EOF" at the end of the input.
  err::Result<std::string> ReadLine();

 private:
  std::istream& in_;
  bool failed_ = false;
};

using Validator = bool (*)(std::string_view answer, std::ostream& out);

struct PromptRow {
  std::string prompt;
  std::string def;
  Validator validate = nullptr;
};

// Rows of the prompt table.
enum PromptIndex : std::size_t {
  kCountry = 0,
  kProvince = 1,
  kCity = 2,
  kOrganization = 3,
  kOrganizationUnit = 4,
  kCommonName = 5,
  kCAYears = 6,
  kSameAsCA = 7,
  kYears = 8,
  kMoreDNS = 9,
  kDNSName = 10,
  kMoreIPv4 = 11,
  kIPv4 = 12,
  kGatewayID = 13,
  kTenantID = 14,
};
inline constexpr std::size_t kPromptRows = 15;

// The prompt table. Row 0 offers the detected country (see InitCountryPrompt).
std::array<PromptRow, kPromptRows>& Prompts();

// The territory of a locale name: LC_ALL, or LANG when LC_ALL is empty, cut
// at the first ".", with "-" read as "_", the part after the first "_".
// Fails with "Could not detect Language" when both are empty.
err::Result<std::string> DetectCountry(std::string_view lc_all, std::string_view lang);

// Sets row 0's prompt and default to the country.
void ApplyCountry(const std::string& country);

// Detects the country from the environment and applies it; a failure is
// logged as a warning and leaves the brackets empty. Runs by itself when the
// process starts.
void InitCountryPrompt();

// Validators: each writes its message to `out` when it refuses.
bool ValidateCountry(std::string_view answer, std::ostream& out);
bool ValidateYears(std::string_view answer, std::ostream& out);
bool ValidateBool(std::string_view answer, std::ostream& out);
bool ValidateIPv4(std::string_view answer, std::ostream& out);
// A DNS name (IsDNSName) once trimmed, or a blank answer, which ends the list.
bool ValidateDNSName(std::string_view answer, std::ostream& out);
bool ValidateID(std::string_view answer, std::ostream& out);

// The `-c` dialogue: a new root CA and a server certificate signed by it.
// Every question is answered before anything is created or written, so input
// that ends early leaves the stored files untouched; the two then replace
// the stored set as a whole (UpdateCertificateSet).
err::Status CreateCertCLI(const CertConfig& config, LineReader& in, std::ostream& out);

// The `-cs` dialogue: a new server certificate signed by the stored CA.
err::Status CreateServerCertCLI(const CertConfig& config, LineReader& in, std::ostream& out);

// Creates a CA and a server certificate for "localhost" and 127.0.0.1 in the
// configured directory by answering the `-c` dialogue (defaults elsewhere),
// for test set-ups.
err::Status CreateLocalCertificates(const CertConfig& config);

}  // namespace relvane::util::cert
