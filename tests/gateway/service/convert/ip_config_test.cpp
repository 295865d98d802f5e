/*
 * Checks how an IP configuration message is validated and how it becomes the device's fixed-width
 * records and comes back. The validation test starts each case from one accepted static
 * configuration, applies a change and compares the error text, so the cases show which rule
 * answers to which input. The conversion test does not call the validation: it feeds in an address
 * such as abc, compares the encoded records with golden hex strings, reads the records back, and
 * then alters raw bytes to see how unexpected device values are read.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>
#include "gateway/service/convert/ip_config.h"
#include "tests/support/record_golden.h"
#include "util/record/record.h"

namespace relvane::gateway::service::convert {
namespace {

using qnex::network::IPConfig;
using qnex::network::WLANConfig;

// DHCP stays off and the connection mode keeps its default, so the address, gateway and mask are
// checked while the server fields are not. This configuration has to remain valid, because a case
// relies on its own change being the cause of an error.
IPConfig Static() {
  IPConfig c;
  c.set_ipaddr("192.168.0.10");
  c.set_gateway("192.168.0.1");
  c.set_subnetmask("255.255.255.0");
  return c;
}

// The expected text is matched as a prefix and, being a C string, ends at its first zero byte. For
// the address with a zero byte inside, the comparison therefore reaches as far as 10.0.0.1.
struct ValidationCase {
  const char* name;
  std::function<void(IPConfig&)> change;
  const char* error;  // empty: accepted
};

// The 28-byte IPv6 address is well formed, so what refuses it is the 16-byte width. That limit
// holds with DHCP on as well, when the format is not looked at. The gateway is measured after
// trimming: 21 bytes with its blanks, 15 without, so it fits.
TEST(IPConfigValidation, ChecksInOrder) {
  const std::vector<ValidationCase> cases = {
      {"static addresses", [](IPConfig&) {}, ""},
      {"DHCP: the address is not checked", [](IPConfig& c) { c.set_usedhcp(true), c.set_ipaddr("abc"); }, ""},
      {"static: no address", [](IPConfig& c) { c.set_ipaddr("abc"); }, "Invalid IP address: abc"},
      {"static: the address is not trimmed", [](IPConfig& c) { c.set_ipaddr(" 192.168.0.10"); },
       "Invalid IP address:  192.168.0.10"},
      {"leading zero", [](IPConfig& c) { c.set_ipaddr("192.168.0.010"); }, "Invalid IP address: 192.168.0.010"},
      {"three fields", [](IPConfig& c) { c.set_ipaddr("192.168.1"); }, "Invalid IP address: 192.168.1"},
      {"prefix length", [](IPConfig& c) { c.set_ipaddr("10.0.0.1/8"); }, "Invalid IP address: 10.0.0.1/8"},
      {"port", [](IPConfig& c) { c.set_ipaddr("10.0.0.1:80"); }, "Invalid IP address: 10.0.0.1:80"},
      {"zone", [](IPConfig& c) { c.set_ipaddr("fe80::1%eth0"); }, "Invalid IP address: fe80::1%eth0"},
      {"a zero byte inside", [](IPConfig& c) { c.set_ipaddr(std::string("10.0.0.1\0x", 10)); },
       "Invalid IP address: 10.0.0.1\0x"},
      {"IPv6 with an IPv4 tail", [](IPConfig& c) { c.set_ipaddr("::ffff:1.2.3.4"); }, ""},
      {"gateway trimmed", [](IPConfig& c) { c.set_gateway("  192.168.0.1 "); }, ""},
      {"empty gateway and mask", [](IPConfig& c) { c.set_gateway("  "), c.set_subnetmask(""); }, ""},
      {"bad gateway, trimmed in the text", [](IPConfig& c) { c.set_gateway(" gw "); }, "Invalid gateway address: gw"},
      {"bad mask", [](IPConfig& c) { c.set_subnetmask("255.255.255.256"); }, "Invalid subnet mask: 255.255.255.256"},
      {"server fields unchecked towards the device",
       [](IPConfig& c) { c.set_serveraddr("nowhere"), c.set_usedns(true); }, ""},
      {"to the server by address", [](IPConfig& c) { c.set_connectionmode(qnex::connect::DEVICE_TO_SERVER); },
       "Invalid server address: "},
      {"to the server by name", [](IPConfig& c) {
         // With DNS on, the URL takes the place of the server address, which may then stay empty.
         c.set_connectionmode(qnex::connect::DEVICE_TO_SERVER), c.set_usedns(true), c.set_serverurl(" gw.local ");
       }, ""},
      {"to the server by an empty name", [](IPConfig& c) {
         c.set_connectionmode(qnex::connect::DEVICE_TO_SERVER), c.set_usedns(true);
       }, "Empty server URL"},
      // The field holds a URL without its surrounding white space.
      {"to the server by a blank name", [](IPConfig& c) {
         c.set_connectionmode(qnex::connect::DEVICE_TO_SERVER), c.set_usedns(true), c.set_serverurl("   ");
       }, "Empty server URL"},
      {"to the server by a name of other white space", [](IPConfig& c) {
         // U+3000 is the ideographic space, three bytes in UTF-8. Trimming has to know Unicode
         // white space, or this name would pass as non-empty.
         c.set_connectionmode(qnex::connect::DEVICE_TO_SERVER), c.set_usedns(true), c.set_serverurl("\u3000\t");
       }, "Empty server URL"},
      {"a server URL that starts with a zero byte", [](IPConfig& c) {
         c.set_connectionmode(qnex::connect::DEVICE_TO_SERVER), c.set_usedns(true);
         // The length is given because a plain C string would end at the leading zero byte and
         // leave an empty URL, which falls under another rule. One zero byte and 15 characters
         // make 16.
         c.set_serverurl(std::string("\0gw.example.test", 16));
       }, "Server URL holds a zero byte: \\0gw.example.test"},
      {"a zero byte in an address not checked as one", [](IPConfig& c) { c.set_dnsserver(std::string("8.8\0.8", 6)); },
       "DNS server address holds a zero byte: 8.8\\0.8"},
      {"connection mode out of range", [](IPConfig& c) { c.set_connectionmode(static_cast<qnex::connect::ConnectionMode>(257)); },
       "Invalid connection mode: 257"},
      {"an IPv6 address longer than its field",
       [](IPConfig& c) { c.set_ipaddr("2001:db8:85a3::8a2e:370:7334"); },
       "IP address is too long 2001:db8:85a3::8a2e:370:7334: 28 > 16"},
      {"an overlong address even with DHCP",
       [](IPConfig& c) { c.set_usedhcp(true), c.set_ipaddr("2001:db8:85a3::8a2e:370:7334"); },
       "IP address is too long 2001:db8:85a3::8a2e:370:7334: 28 > 16"},
      {"a gateway that fits once trimmed", [](IPConfig& c) { c.set_gateway("   192.168.100.100   "); }, ""},
      {"an overlong DNS server", [](IPConfig& c) { c.set_dnsserver("dns.example.com.x"); },
       "DNS server address is too long dns.example.com.x: 17 > 16"},
      {"a server URL of 256 bytes", [](IPConfig& c) { c.set_serverurl(std::string(256, 'a')); }, ""},
      {"a server URL of 257 bytes", [](IPConfig& c) { c.set_serverurl(std::string(257, 'a')); },
       "Server URL is too long"},
      {"the largest numbers", [](IPConfig& c) {
         // These are the largest values that 16 bits and, for the baseband, 8 bits hold. Larger
         // ones are refused and not wrapped: a server port of 116748 would otherwise turn into
         // 116748 - 65536 = 51212.
         c.set_port(65535), c.set_serverport(65535), c.set_sslserverport(65535), c.set_mtusize(65535);
         c.set_baseband(static_cast<qnex::network::EthernetBaseband>(255));
       }, ""},
      {"port", [](IPConfig& c) { c.set_port(70000); }, "Too large port: 70000 > 65535"},
      {"negative port", [](IPConfig& c) { c.set_port(-1); }, "Too small port: -1 < 0"},
      {"server port", [](IPConfig& c) { c.set_serverport(116748); }, "Too large serverPort: 116748 > 65535"},
      {"TLS server port", [](IPConfig& c) { c.set_sslserverport(65536); }, "Too large SSLServerPort: 65536 > 65535"},
      {"MTU size", [](IPConfig& c) { c.set_mtusize(65536); }, "Too large MTUSize: 65536 > 65535"},
      {"baseband", [](IPConfig& c) { c.set_baseband(static_cast<qnex::network::EthernetBaseband>(256)); },
       "Too large baseband: 256 > 255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one change from leaking into the next.
    auto config = Static();
    c.change(config);
    auto st = ValidateIPConfig(&config);
    if (std::string(c.error).empty()) {
      // The streamed part runs only when the expectation fails, so error() is not touched on an
      // accepted configuration.
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      // Stops the test before error() is read from a result that holds none.
      ASSERT_FALSE(st);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(st.error().Text().rfind(c.error, 0), 0u) << st.error().Text();
    }
  }
  auto none = ValidateIPConfig(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "IP config should not be null");
}

// Every field is carried whatever the mode.
TEST(IPConfigConversion, RecordsBothWays) {
  IPConfig c;
  c.set_usedhcp(true);
  c.set_ipaddr("abc");
  c.set_gateway(" 10.0.0.1 ");
  c.set_subnetmask("");
  // 4464 is 0x1170, two different bytes, which makes the byte order visible in the encoded record.
  c.set_port(4464);
  c.set_connectionmode(qnex::connect::DEVICE_TO_SERVER);
  c.set_serveraddr("10.0.0.2");
  c.set_serverport(65535);
  c.set_sslserverport(51213);
  c.set_usedns(true);
  c.set_dnsserver("8.8.8.8");
  c.set_serverurl("gw.local");
  c.set_mtusize(1500);
  c.set_baseband(qnex::network::BASEBAND_100BASE_T);
  auto rec = *ConvertToVL2IPConfig(c);
  // Numbers are little-endian: 4464 shows as 7011 and 1500, which is 0x05dc, as dc05. Texts are
  // padded with zeros, so abc takes 3 + 13 = 16 bytes, and the gateway has lost its blanks. A
  // field moved in the record breaks this string even when both conversions still agree with each
  // other.
  EXPECT_EQ(test::HexOf(util::record::Encode(rec.IP)),
            test::HexOf(test::Hex("01 01 01 00 | 616263 00*13 | 31302e302e302e31 00*8 | 00*16 |"
                                  " 31302e302e302e32 00*8 | 7011 | ffff | dc05 | 01 | 00 | 0dc8 | 00*30")));
  // The URL takes 8 + 248 = 256 bytes, the same width at which validation starts to refuse it.
  EXPECT_EQ(test::HexOf(util::record::Encode(rec.Ext)),
            test::HexOf(test::Hex("382e382e382e38 00*9 | 67772e6c6f63616c 00*248 | 00*32")));

  auto back = ConvertToIPConfig(rec.IP, rec.Ext);
  EXPECT_TRUE(back.usedhcp());
  EXPECT_EQ(back.gateway(), "10.0.0.1");
  EXPECT_EQ(back.port(), 4464);
  EXPECT_EQ(back.serverport(), 65535);
  EXPECT_EQ(back.connectionmode(), qnex::connect::DEVICE_TO_SERVER);
  EXPECT_EQ(back.dnsserver(), "8.8.8.8");
  EXPECT_EQ(back.serverurl(), "gw.local");
  EXPECT_EQ(back.baseband(), qnex::network::BASEBAND_100BASE_T);

  // Only the byte 1 reads as true; numbers pass unchecked.
  rec.IP.UseDHCP = 2;
  rec.IP.UseDNS = 2;
  rec.IP.ConnectionMode = 7;
  rec.IP.Baseband = 9;
  back = ConvertToIPConfig(rec.IP, rec.Ext);
  EXPECT_FALSE(back.usedhcp());
  EXPECT_FALSE(back.usedns());
  EXPECT_EQ(back.connectionmode(), 7);
  EXPECT_EQ(back.baseband(), 9);
}
}  // namespace
}  // namespace relvane::gateway::service::convert
