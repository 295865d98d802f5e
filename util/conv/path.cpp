/*
 * Normalises paths purely as text, so a symbolic link before ".." is not followed. Joining, taking
 * the directory part and resolving against the configuration file rely on CleanPath, which keeps a
 * stack of elements; only the working directory is asked of the system.
 */
#include "util/conv/path.h"

#include <unistd.h>

#include <cstdlib>

#include <vector>

namespace relvane::util::conv {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // "a/../../b" pops a, then keeps the second ".." and gives "../b"; "/../b" drops it and
      // gives "/b", as nothing lies above the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

std::string DirOf(std::string_view path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the substring so that "/ca.crt" gives "/"; without it the empty rest would
  // become ".".
  return CleanPath(path.substr(0, slash + 1));
}

std::string ChangeToAbsolutePath(std::string_view config_path, std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string base;
  if (!config_path.empty() && config_path.front() == '/') {
    base = DirOf(config_path);
  } else {
    std::string cwd;
    if (char* c = ::getcwd(nullptr, 0)) {
      cwd = c;
      ::free(c);
    }
    // With cwd "/srv" and config_path "etc/gw.conf" the base is "/srv/etc".
    base = DirOf(JoinPath(cwd, config_path));
  }
  return JoinPath(base, path);
}

}  // namespace relvane::util::conv
