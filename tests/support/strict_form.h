// SPDX-License-Identifier: GPL-3.0-or-later
// The strict form of a settings module's record, as tests of the sync engine hold what owners
// receive against it: exactly the members of the module's complete reference documents
// (module_docs.h), each of the JSON type it has there, fixed sub-records and the elements of
// lists alike. The engine's own decoding is lenient (unknown members ignored, absent ones read as
// zero values), so a write-back that drops, adds or retypes a member would pass it unnoticed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::test {

// Whether module `name` has reference documents, and so a strict form (the wallpapers have none:
// their documents come in two formats with members either may lack).
bool HasStrictForm(std::string_view name);

// The first way in which `document` departs from the strict form of module `name` (a member that
// is unknown, missing or of another type, named by its JSON pointer), or nullopt when it has the
// form. Free-form members (the dock's plug-in settings) need only be objects. Throws for a module
// without a strict form.
std::optional<std::string> StrictFormFault(std::string_view name, std::string_view document);

}  // namespace korvel::test
