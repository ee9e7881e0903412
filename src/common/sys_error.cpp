/*
 * Builds error texts from errno values, with SysError putting the operation and optional path
 * before SysErrorText's reason.
 */
#include "common/sys_error.h"

#include <cctype>
#include <system_error>

namespace korvel {

std::string SysErrorText(int err) {
  std::string text = std::generic_category().message(err);
  // tolower is undefined for negative char values, hence the unsigned cast.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error SysError(std::string_view operation, std::string_view path, int err) {
  std::string text(operation);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += SysErrorText(err);
  return Error(std::move(text));
}

}  // namespace korvel
