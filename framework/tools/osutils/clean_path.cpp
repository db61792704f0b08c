/*
 * Works on the text of a path alone: CleanPath normalizes it, DirName and JoinPath pass their
 * results through it, and BaseName only strips trailing slashes.
 */
#include "framework/tools/osutils/clean_path.h"

#include <filesystem>

namespace qs::osutils {

std::string CleanPath(const std::string& p) {
  if (p.empty()) return ".";
  std::string out = std::filesystem::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

std::string BaseName(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty()) return ".";
  if (s == "/") return "/";
  auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::string DirName(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  // In "/qs_data" nothing precedes the slash, and CleanPath would turn that empty text into ".",
  // so the root is passed instead.
  return CleanPath(slash == 0 ? "/" : p.substr(0, slash));
}

std::string JoinPath(const std::string& a, const std::string& b) { return CleanPath(a + "/" + b); }

}  // namespace qs::osutils
