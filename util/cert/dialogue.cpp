/*
 * Questions the user and turns the answers into a new CA with a server certificate, or a server
 * certificate alone. An Asker pairs a LineReader with the output stream and takes each question's
 * text, default and validator from the shared table behind Prompts(), whose country row is filled
 * from the locale at process start. A dialogue first gathers its answers into a PKIName and a
 * ServerAnswers, and only then creates keys and hands the PEM text to UpdateCertificateSet in one
 * call. The first failed read, creation or write ends it and is returned to the caller.
 */
#include "util/cert/dialogue.h"

// g++ 12 reports a false "may be used uninitialized" inside <regex>'s
// compiler when optimising; it is a known library false positive.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "util/log/log.h"

namespace relvane::util::cert {

using err::Error;
using err::Errorf;
using err::Fail;
using err::Result;
using err::Status;

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool IsLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The character (UTF-8 sequence) that starts at byte i.
std::string CharAt(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xC3 masked with 0xE0 is 0xC0, so two bytes. A stray
  // continuation byte gives 0, and a bad or cut-off sequence is shown as U+FFFD.
  std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return "\xEF\xBF\xBD";
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return "\xEF\xBF\xBD";
  return std::string(s.substr(i, n));
}

// A decimal integer with an optional sign, in 64 bits.
Result<long long> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Fail(Errorf("parsing \"{}\": invalid syntax", s));
  unsigned long long v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Fail(Errorf("parsing \"{}\": invalid syntax", s));
  }
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  if (ec != std::errc() || v > limit) return Fail(Errorf("parsing \"{}\": value out of range", s));
  // The magnitude 9223372036854775808 has no positive long long, so it is mapped to the minimum
  // directly instead of being cast and negated.
  if (negative) return v == 9223372036854775808ULL ? std::numeric_limits<long long>::min() : -static_cast<long long>(v);
  return static_cast<long long>(v);
}

std::string SubjectText(const PKIName& s) {
  return fmt::format("{{{} {} {} {} {} {}}}", s.country, s.province, s.city, s.organization,
                     s.organizationUnit, s.commonName);
}

std::string ListText(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, " ")); }

// Asks the rows of one dialogue. Any failure to read ends the dialogue.
class Asker {
 public:
  Asker(LineReader& in, std::ostream& out) : in_(in), out_(out) {}

  // Prints the prompt once, then reads until an answer is accepted; a refusal shows only the
  // validator's message and the request to try again. An empty line takes the row's default, which
  // is validated like typed text. If the default is empty too, the validator is skipped and the
  // empty answer is returned, which is how optional fields stay blank and lists end.
  Result<std::string> Ask(std::size_t index) {
    const PromptRow& row = Prompts()[index];
    out_ << ">>> " << row.prompt << ": " << std::flush;
    for (;;) {
      auto line = in_.ReadLine();
      if (!line) {
        out_ << "\n" << std::flush;
        // LineReader reports the end of the input by this exact text, so changing it there would
        // turn a plain early end into a scan error.
        if (line.error().Text() == "EOF") {
          Error e("The input ended before every question was answered; no file was written");
          log::Error(e.Text());
          return Fail(std::move(e));
        }
        Error e = err::Wrap("Cannot scan user input", line.error());
        log::Error(e.Text());
        return Fail(std::move(e));
      }
      std::string answer = line->empty() ? row.def : std::move(*line);
      if (!answer.empty() && row.validate && !row.validate(answer, out_)) {
        out_ << ">>> Please input again\n" << std::flush;
        continue;
      }
      return answer;
    }
  }

  // Rows 0 to 4; the common name stays empty.
  Result<PKIName> AskName() {
    PKIName name;
    std::string* fields[] = {&name.country, &name.province, &name.city,
                             &name.organization, &name.organizationUnit};
    for (std::size_t i = 0; i < 5; ++i) {
      auto answer = Ask(i);
      if (!answer) return Fail(answer.error());
      *fields[i] = std::move(*answer);
    }
    return name;
  }

  // ValidateYears has already limited a non-empty answer to 1 to 100, so the parse succeeds and
  // the narrowing to int loses nothing. The 0 is left for an empty answer, which the rows with
  // defaults 10 and 5 do not give.
  Result<int> AskYears(std::size_t index) {
    auto answer = Ask(index);
    if (!answer) return Fail(answer.error());
    auto n = ParseInt(*answer);
    return n ? static_cast<int>(*n) : 0;
  }

  // Yes only for "y" after trimming and lower-casing.
  Result<bool> AskYes(std::size_t index) {
    auto answer = Ask(index);
    if (!answer) return Fail(answer.error());
    return Lower(Trim(*answer)) == "y";
  }

  // After a yes to `question`, asks `item` until a blank answer.
  Result<std::vector<std::string>> AskList(std::size_t question, std::size_t item, bool trim) {
    std::vector<std::string> list;
    auto yes = AskYes(question);
    if (!yes) return Fail(yes.error());
    if (!*yes) return list;
    for (;;) {
      auto answer = Ask(item);
      if (!answer) return Fail(answer.error());
      if (Trim(*answer).empty()) return list;
      list.push_back(trim ? Trim(*answer) : std::move(*answer));
    }
  }

  std::ostream& out() { return out_; }

 private:
  LineReader& in_;
  std::ostream& out_;
};

struct ServerAnswers {
  PKIName subject;
  std::vector<std::string> dns;
  std::vector<std::string> ips;
  int years = 0;
};

// Row 9/10, 11/12 and 8 for a server certificate whose subject is known.
Status AskServerRest(Asker& asker, ServerAnswers& a) {
  // A name is issued as it was checked: trimmed.
  auto dns = asker.AskList(kMoreDNS, kDNSName, true);
  if (!dns) return Fail(dns.error());
  a.dns = std::move(*dns);
  auto ips = asker.AskList(kMoreIPv4, kIPv4, true);
  if (!ips) return Fail(ips.error());
  a.ips = std::move(*ips);
  auto years = asker.AskYears(kYears);
  if (!years) return Fail(years.error());
  a.years = *years;
  return err::Ok();
}

// Creates the server certificate and writes it with its key, together with
// the CA when `ca` holds a new one: the set is replaced as a whole.
Status IssueServer(const CertConfig& config, const ServerAnswers& a, X509* ca_cert, EVP_PKEY* ca_key,
                   std::optional<CertFiles> ca) {
  // `ca_cert` and `ca_key` are only borrowed for signing, whereas `ca` is the text to store;
  // without it, UpdateCertificateSet reads the stored CA files and carries them into the new set.
  auto created = CreateServerCertificate(a.subject, a.dns, a.ips, a.years, ca_cert, ca_key);
  if (!created) return Fail(created.error());  // logged where it was created
  auto key = EncodePrivateKeyPEM(created->key.get());
  if (!key) {
    Error e = err::Wrap("Cannot create server certificate", key.error());
    log::Error(e.Text());
    return Fail(std::move(e));
  }
  CertSetUpdate update{.ca = std::move(ca), .server = CertFiles{EncodeCertificatePEM(created->der), std::move(*key)}};
  if (auto ok = UpdateCertificateSet(config, update); !ok) return ok;  // logged there
  log::Trace(fmt::format("Server PKI: {} {} {} {}", SubjectText(a.subject), ListText(a.dns), ListText(a.ips),
                         a.years));
  return err::Ok();
}

}  // namespace

// Takes bytes straight from the stream buffer. `any` tells an empty line from the end of the
// input: a lone line feed returns an empty string, no byte at all returns EOF, and a final "abc"
// without a line feed returns abc, then EOF on the next call. `failed_` makes a failure permanent,
// so a call after an overlong line reports EOF.
Result<std::string> LineReader::ReadLine() {
  if (failed_) return Fail("EOF");
  std::string line;
  std::streambuf* buf = in_.rdbuf();
  bool any = false;
  for (;;) {
    int c = buf ? buf->sbumpc() : std::char_traits<char>::eof();
    if (c == std::char_traits<char>::eof()) {
      if (!any) {
        failed_ = true;
        return Fail("EOF");
      }
      break;
    }
    any = true;
    if (c == '\n') break;
    // Lets 65536 bytes gather before giving up: 65535 bytes and a carriage return pass, as the
    // return is dropped below, while 65536 other bytes are caught by the check after the loop.
    if (line.size() > kMaxLine) {  // one byte of slack for a carriage return
      failed_ = true;
      return Fail("line too long");
    }
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxLine) {
    failed_ = true;
    return Fail("line too long");
  }
  return line;
}

// The table is built on first use, because InitCountryPrompt needs it during static
// initialisation, before main. Rows must stay in the order of PromptIndex, as Ask looks them up by
// number. Callers share one writable table without a lock, so ApplyCountry must not run while
// another thread is in a dialogue.
std::array<PromptRow, kPromptRows>& Prompts() {
  static std::array<PromptRow, kPromptRows> rows{{
      {"Country Name (2 letter code) []", "", ValidateCountry},
      {"State or Province Name (full name) []", "", nullptr},
      {"Locality Name (eg, city) []", "", nullptr},
      {"Organization Name (eg, company) []", "", nullptr},
      {"Organizational Unit Name (eg, section) []", "", nullptr},
      {"Common Name (e.g. server FQDN or YOUR name) []", "", nullptr},
      {"CA certificate will expire after n years [10]", "10", ValidateYears},
      {"Do you want to use the same information as root CA? [Y/n]", "Y", ValidateBool},
      {"Certificate will expire after n years [5]", "5", ValidateYears},
      {"More DNS names? [y/N]", "n", ValidateBool},
      {"DNS Name (eg, gateway.example.com) []", "", ValidateDNSName},
      {"More IPv4 address? [y/N]", "n", ValidateBool},
      {"IPv4 Address (eg, 8.8.8.8) []", "", ValidateIPv4},
      {"Gateway ID (eg, sample_gateway) []", "", ValidateID},
      {"Tenant ID (eg, sample_tenant) []", "", ValidateID},
  }};
  return rows;
}

Result<std::string> DetectCountry(std::string_view lc_all, std::string_view lang) {
  std::string_view locale = lc_all.empty() ? lang : lc_all;
  if (locale.empty()) return Fail("Could not detect Language");
  // The name en_US.UTF-8 is cut to en_US and yields US; without a dot the whole name is kept. The
  // locale C has no territory and succeeds with an empty country, so no warning is logged for it.
  std::string s(locale.substr(0, locale.find('.')));
  for (char& c : s)
    if (c == '-') c = '_';
  auto us = s.find('_');
  return us == std::string::npos ? std::string() : s.substr(us + 1);
}

void ApplyCountry(const std::string& country) {
  Prompts()[kCountry].prompt = fmt::format("Country Name (2 letter code) [{}]", country);
  Prompts()[kCountry].def = country;
}

void InitCountryPrompt() {
  const char* lc_all = std::getenv("LC_ALL");
  const char* lang = std::getenv("LANG");
  // getenv gives null for an unset variable, which a string_view cannot be built from, so unset is
  // treated as empty.
  auto country = DetectCountry(lc_all ? lc_all : "", lang ? lang : "");
  if (!country) {
    log::Warn(fmt::format("Cannot detect the country: {}", country.error()));
    ApplyCountry("");
    return;
  }
  ApplyCountry(*country);
}

namespace {
// The country is detected when the process starts, whatever it is started
// for, so the warning about a missing locale appears in every mode.
[[maybe_unused]] const bool kCountryDetected = (InitCountryPrompt(), true);
}  // namespace

bool ValidateCountry(std::string_view answer, std::ostream& out) {
  // Counts bytes and does not trim, so " US" is refused. A single two-byte letter such as é passes
  // this test and is refused by the loop, where CharAt prints it whole instead of its first byte.
  if (answer.size() != 2) {
    out << "Error: country code should be 2 letters\n";
    return false;
  }
  for (std::size_t i = 0; i < answer.size(); ++i) {
    if (!IsLetter(static_cast<unsigned char>(answer[i]))) {
      out << "Error: the letters should be English alphabet: " << CharAt(answer, i) << "\n";
      return false;
    }
  }
  return true;
}

bool ValidateYears(std::string_view answer, std::ostream& out) {
  auto n = ParseInt(answer);
  if (!n) {
    out << "Error: expiry years should be an integer: " << n.error().Text() << "\n";
    return false;
  }
  if (*n < 1 || *n > 100) {
    out << "Error: expiry years should be between 1 and 100: " << *n << "\n";
    return false;
  }
  return true;
}

bool ValidateBool(std::string_view answer, std::ostream& out) {
  std::string v = Lower(Trim(answer));
  if (v == "y" || v == "n") return true;
  out << "Error: it should be 'y' or 'n': " << v << "\n";
  return false;
}

bool ValidateIPv4(std::string_view answer, std::ostream& out) {
  static const std::regex kIPv4(
      "^(([0-9]|[1-9][0-9]|1[0-9]{2}|2[0-4][0-9]|25[0-5])\\.){3}([0-9]|[1-9][0-9]|1[0-9]{2}|2[0-4][0-9]|25[0-5])$");
  std::string v = Trim(answer);
  if (std::regex_match(v, kIPv4)) return true;
  out << "Invalid IPv4 address: " << v << "\n";
  return false;
}

bool ValidateDNSName(std::string_view answer, std::ostream& out) {
  std::string v = Trim(answer);
  if (v.empty() || IsDNSName(v)) return true;
  out << "Invalid DNS name: " << v << "\n";
  return false;
}

bool ValidateID(std::string_view answer, std::ostream& out) {
  if (!Trim(answer).empty()) return true;
  out << "ID should not be empty\n";
  return false;
}

Status CreateCertCLI(const CertConfig& config, LineReader& in, std::ostream& out) {
  Asker asker(in, out);
  out << "(1) Create the Root CA\n";
  auto ca_name = asker.AskName();
  if (!ca_name) return Fail(ca_name.error());
  auto ca_years = asker.AskYears(kCAYears);
  if (!ca_years) return Fail(ca_years.error());

  out << "(2) Create the server certificate\n";
  ServerAnswers server;
  auto same = asker.Ask(kSameAsCA);
  if (!same) return Fail(same.error());
  if (Lower(Trim(*same)) == "n") {
    auto name = asker.AskName();
    if (!name) return Fail(name.error());
    server.subject = std::move(*name);
  } else {
    server.subject = *ca_name;
  }
  auto cn = asker.Ask(kCommonName);
  if (!cn) return Fail(cn.error());
  // Set after the subject is chosen, because either branch above replaces the whole name; the CA's
  // own common name stays empty.
  server.subject.commonName = *cn;
  if (auto ok = AskServerRest(asker, server); !ok) return ok;

  // Every answer is in: create and write.
  log::Trace(fmt::format("Root CA: {} {}", SubjectText(*ca_name), *ca_years));
  auto ca = CreateCA(*ca_name, *ca_years);
  if (!ca) return Fail(ca.error());  // logged where it was created
  const std::string ca_pem = EncodeCertificatePEM(ca->der);
  auto ca_key_pem = EncodePrivateKeyPEM(ca->key.get());
  if (!ca_key_pem) {
    Error e = err::Wrap("Cannot create CA certificate", ca_key_pem.error());
    log::Error(e.Text());
    return Fail(std::move(e));
  }
  auto ca_cert = DecodePEM(ca_pem);
  if (!ca_cert) {
    Error e = err::Wrap("Cannot parse CA certificate", ca_cert.error());
    log::Error(e.Text());
    return Fail(std::move(e));
  }
  // The CA is written only with the server certificate it signs.
  return IssueServer(config, server, ca_cert->get(), ca->key.get(), CertFiles{ca_pem, std::move(*ca_key_pem)});
}

Status CreateServerCertCLI(const CertConfig& config, LineReader& in, std::ostream& out) {
  Asker asker(in, out);
  out << "Create the server certificate\n" << std::flush;
  // The CA is loaded before the first question, so a missing or unusable one ends the dialogue
  // before the user has typed anything.
  auto files = config.GetCA();
  if (!files) {
    log::Error(files.error().Text());
    return Fail(files.error());
  }
  bool logged = false;
  auto ca = ConvertToCertificate(files->cert, files->key, &logged);
  if (!ca) {
    if (!logged) log::Error(ca.error().Text());
    return Fail(ca.error());
  }

  ServerAnswers server;
  auto name = asker.AskName();
  if (!name) return Fail(name.error());
  server.subject = std::move(*name);
  auto cn = asker.Ask(kCommonName);
  if (!cn) return Fail(cn.error());
  server.subject.commonName = *cn;
  if (auto ok = AskServerRest(asker, server); !ok) return ok;
  return IssueServer(config, server, ca->cert.get(), ca->key.get(), std::nullopt);
}

// Runs the console dialogue on canned input: seven empty lines accept the five name rows, the CA
// years and the same subject, and the other eight run from the common name to the server's years.
// Answers are matched by position alone, so a question added to, removed from or moved within
// CreateCertCLI needs the same change here. The prompts go to a string stream that is dropped.
Status CreateLocalCertificates(const CertConfig& config) {
  // CA subject and years: defaults; server: same subject, common name and
  // DNS name "localhost", address 127.0.0.1, default years.
  std::istringstream answers("\n\n\n\n\n\n\nlocalhost\ny\nlocalhost\n\ny\n127.0.0.1\n\n\n");
  std::ostringstream sink;
  LineReader reader(answers);
  return CreateCertCLI(config, reader, sink);
}

}  // namespace relvane::util::cert
