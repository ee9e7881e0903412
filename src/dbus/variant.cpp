/*
 * Type, text form and equality of a Variant, each with its own answer for an empty one.
 */
#include "dbus/variant.h"

#include "dbus/gobject_ptr.h"

namespace korvel::dbus {

std::string Variant::Type() const { return value_ ? g_variant_get_type_string(value_) : ""; }

std::string Variant::Print() const {
  if (!value_) return {};
  GCharPtr text(g_variant_print(value_, FALSE));
  return text.get();
}

bool Variant::operator==(const Variant& other) const {
  // With one side empty, the pointers match only if both are null.
  if (!value_ || !other.value_) return value_ == other.value_;
  return g_variant_equal(value_, other.value_);
}

}  // namespace korvel::dbus
