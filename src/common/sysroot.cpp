/*
 * Puts the KORVEL_SYSROOT directory in front of a path, dropping the directory's trailing slashes,
 * so "/tmp/t/" and "/etc/x" give "/tmp/t/etc/x".
 */
#include "common/sysroot.h"

#include <cstdlib>

namespace korvel {

std::string SysPath(std::string_view path) {
  const char* root = std::getenv("KORVEL_SYSROOT");
  if (root == nullptr || *root == '\0') return std::string(path);
  std::string resolved(root);
  while (!resolved.empty() && resolved.back() == '/') resolved.pop_back();
  if (path.empty() || path.front() != '/') resolved.push_back('/');
  resolved.append(path);
  return resolved;
}

}  // namespace korvel
