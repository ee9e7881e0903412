// The texts behind the X-Error-Code header of the UpYun object store, from the provider's published
// table (upyun-error-codes.tsv beside this file, compiled into the program at build time).
#pragma once

#include <string_view>

namespace korvel::sync::storage {

// The message of an UpYun X-Error-Code value: "unknown" for the empty code, the published message
// for a listed code, empty for any other code. The text lives for the whole program.
std::string_view UpyunErrorMessage(std::string_view code);

}  // namespace korvel::sync::storage
