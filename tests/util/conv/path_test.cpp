/*
 * Table-driven checks of path cleaning, joining and making a path absolute; they compare result
 * strings and create no files.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "util/conv/path.h"

namespace relvane::util::conv {
namespace {

TEST(Path, CleanAndJoin) {
  struct Case {
    std::string in, want;
  };
  // A ".." at the root is dropped, so "/a/../../b" gives "/b", while the leading ".." of a
  // relative path must stay. A relative path that cancels out, or an empty one, becomes ".".
  for (const auto& c : std::vector<Case>{{"", "."},
                                         {"/", "/"},
                                         {"a//b/./c/", "a/b/c"},
                                         {"/a/../../b", "/b"},
                                         {"../a/..", ".."},
                                         {"a/b/../..", "."},
                                         {"//x//", "/x"}}) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  }
  EXPECT_EQ(JoinPath("cert", "ca.crt"), "cert/ca.crt");
  // A file name under the certificate directory stays under it.
  EXPECT_EQ(JoinPath("/etc/gw/cert", "/ca.crt"), "/etc/gw/cert/ca.crt");
  EXPECT_EQ(JoinPath("/etc/gw/cert", ""), "/etc/gw/cert");
  EXPECT_EQ(JoinPath("/etc/gw/cert", "../x"), "/etc/gw/x");
}

TEST(Path, ChangeToAbsolutePath) {
  // Given a null buffer and size 0, glibc allocates the string itself, so it is copied and then
  // freed here.
  char* cwd_c = ::getcwd(nullptr, 0);
  const std::string cwd = cwd_c;
  ::free(cwd_c);
  struct Case {
    std::string file, value, want;
  };
  // The value is resolved against the directory of the file, not the working directory; only a
  // relative file name brings cwd into the result.
  for (const auto& c : std::vector<Case>{
           {"/opt/gw/config.json", "/etc/gw/cert", "/etc/gw/cert"},
           {"/opt/gw/config.json", "cert", "/opt/gw/cert"},
           {"/opt/gw/config.json", "../logs/sdk", "/opt/logs/sdk"},
           {"/opt/gw/config.json", "", "/opt/gw"},
           {"/config.json", "cert", "/cert"},
           {"conf/gw.json", "cert", cwd + "/conf/cert"},
           {"config.json", "./logs//sdk", cwd + "/logs/sdk"},
       }) {
    EXPECT_EQ(ChangeToAbsolutePath(c.file, c.value), c.want) << c.file << " " << c.value;
  }
}

}  // namespace
}  // namespace relvane::util::conv
