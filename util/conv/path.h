#pragma once

#include <string>
#include <string_view>

namespace relvane::util::conv {

// The shortest lexical equivalent of a path: doubled separators, "." and
// ".." elements removed; "" becomes ".". Nothing on disk is consulted.
std::string CleanPath(std::string_view path);

// Joins the elements with one separator and cleans the result. Empty
// elements are skipped; a second element that begins with "/" is still
// placed under the first (file names under the certificate directory).
std::string JoinPath(std::string_view dir, std::string_view name);

// The directory part of a path, cleaned ("." when there is none).
std::string DirOf(std::string_view path);

// Resolves a path from the configuration file against that file's directory:
// an absolute value stays as it is; otherwise it is joined to the directory of
// config_path (made absolute against the working directory first) and
// cleaned. An empty value gives that directory.
std::string ChangeToAbsolutePath(std::string_view config_path, std::string_view path);

}  // namespace relvane::util::conv
