// GVariant as a value type, and the conversions between C++ values and D-Bus values that the
// service frame and the callers use. A C++ type's D-Bus signature comes from its codec, so
// method tables, introspection and decoding can never disagree.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/text.h"

namespace korvel::dbus {

// A counted reference to an immutable GVariant. In the D-Bus type system a Variant stands for
// "v": the codecs box and unbox it, so a Variant always holds the inner value.
class Variant {
 public:
  Variant() = default;
  // Takes over `value`: a floating reference is sunk, a full reference adopted.
  explicit Variant(GVariant* value) : value_(value ? g_variant_take_ref(value) : nullptr) {}
  // Shares a value someone else owns.
  static Variant Borrow(GVariant* value) {
    return Variant(value ? g_variant_ref_sink(value) : nullptr);
  }

  Variant(const Variant& other) : value_(other.value_ ? g_variant_ref(other.value_) : nullptr) {}
  Variant(Variant&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  Variant& operator=(Variant other) noexcept {
    std::swap(value_, other.value_);
    return *this;
  }
  ~Variant() {
    if (value_) g_variant_unref(value_);
  }

  GVariant* get() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }
  // The type string ("s", "a{sv}", "(ib)"); empty for an empty Variant.
  std::string Type() const;
  // The value in GVariant text form, for logs.
  std::string Print() const;
  // Deep equality of type and content.
  bool operator==(const Variant& other) const;

 private:
  GVariant* value_ = nullptr;
};

using VariantMap = std::map<std::string, Variant>;

struct ObjectPath {
  std::string value;
  bool operator==(const ObjectPath&) const = default;
  auto operator<=>(const ObjectPath&) const = default;
};

// Specialise for a record that crosses the bus: Signature(), To(value) giving a floating
// GVariant, From(GVariant*) reading a value already known to have the type Signature().
template <typename T, typename Enable = void>
struct VariantCodec;

#define KORVEL_DBUS_BASIC_CODEC(Type, sig, make, read)                   \
  template <>                                                            \
  struct VariantCodec<Type> {                                            \
    static std::string Signature() { return sig; }                       \
    static GVariant* To(const Type& v) { return make(v); }               \
    static Type From(GVariant* v) { return static_cast<Type>(read(v)); } \
  };
KORVEL_DBUS_BASIC_CODEC(bool, "b", g_variant_new_boolean, g_variant_get_boolean)
KORVEL_DBUS_BASIC_CODEC(std::uint8_t, "y", g_variant_new_byte, g_variant_get_byte)
KORVEL_DBUS_BASIC_CODEC(std::int16_t, "n", g_variant_new_int16, g_variant_get_int16)
KORVEL_DBUS_BASIC_CODEC(std::uint16_t, "q", g_variant_new_uint16, g_variant_get_uint16)
KORVEL_DBUS_BASIC_CODEC(std::int32_t, "i", g_variant_new_int32, g_variant_get_int32)
KORVEL_DBUS_BASIC_CODEC(std::uint32_t, "u", g_variant_new_uint32, g_variant_get_uint32)
KORVEL_DBUS_BASIC_CODEC(std::int64_t, "x", g_variant_new_int64, g_variant_get_int64)
KORVEL_DBUS_BASIC_CODEC(std::uint64_t, "t", g_variant_new_uint64, g_variant_get_uint64)
KORVEL_DBUS_BASIC_CODEC(double, "d", g_variant_new_double, g_variant_get_double)
#undef KORVEL_DBUS_BASIC_CODEC

// Every text that goes onto the bus passes here. D-Bus strings must be UTF-8, and many come
// from outside (firmware strings, host names, file names, server texts): invalid bytes become
// U+FFFD rather than a value the bus library refuses.
template <>
struct VariantCodec<std::string> {
  static std::string Signature() { return "s"; }
  static GVariant* To(const std::string& v) {
    if (g_utf8_validate(v.data(), static_cast<gssize>(v.size()), nullptr)) {
      return g_variant_new_string(v.c_str());
    }
    return g_variant_new_string(ValidUtf8(v).c_str());
  }
  static std::string From(GVariant* v) { return g_variant_get_string(v, nullptr); }
};

template <>
struct VariantCodec<ObjectPath> {
  static std::string Signature() { return "o"; }
  static GVariant* To(const ObjectPath& v) { return g_variant_new_object_path(v.value.c_str()); }
  static ObjectPath From(GVariant* v) { return {g_variant_get_string(v, nullptr)}; }
};

template <>
struct VariantCodec<Variant> {
  static std::string Signature() { return "v"; }
  static GVariant* To(const Variant& v) { return g_variant_new_variant(v.get()); }
  static Variant From(GVariant* v) { return Variant(g_variant_get_variant(v)); }
};

template <typename T>
struct VariantCodec<std::vector<T>> {
  static std::string Signature() { return "a" + VariantCodec<T>::Signature(); }
  static GVariant* To(const std::vector<T>& v) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE(Signature().c_str()));
    for (const T& item : v) g_variant_builder_add_value(&b, VariantCodec<T>::To(item));
    return g_variant_builder_end(&b);
  }
  static std::vector<T> From(GVariant* v) {
    std::vector<T> out;
    const gsize n = g_variant_n_children(v);
    out.reserve(n);
    for (gsize i = 0; i < n; ++i) {
      Variant child(g_variant_get_child_value(v, i));
      out.push_back(VariantCodec<T>::From(child.get()));
    }
    return out;
  }
};

template <typename K, typename V>
struct VariantCodec<std::map<K, V>> {
  static std::string Signature() {
    return "a{" + VariantCodec<K>::Signature() + VariantCodec<V>::Signature() + "}";
  }
  static GVariant* To(const std::map<K, V>& m) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE(Signature().c_str()));
    for (const auto& [k, v] : m) {
      g_variant_builder_add_value(
          &b, g_variant_new_dict_entry(VariantCodec<K>::To(k), VariantCodec<V>::To(v)));
    }
    return g_variant_builder_end(&b);
  }
  static std::map<K, V> From(GVariant* v) {
    std::map<K, V> out;
    const gsize n = g_variant_n_children(v);
    for (gsize i = 0; i < n; ++i) {
      Variant entry(g_variant_get_child_value(v, i));
      Variant key(g_variant_get_child_value(entry.get(), 0));
      Variant value(g_variant_get_child_value(entry.get(), 1));
      out.insert_or_assign(VariantCodec<K>::From(key.get()), VariantCodec<V>::From(value.get()));
    }
    return out;
  }
};

template <typename... Ts>
struct VariantCodec<std::tuple<Ts...>> {
  static std::string Signature() {
    return "(" + (std::string() + ... + VariantCodec<Ts>::Signature()) + ")";
  }
  static GVariant* To(const std::tuple<Ts...>& t) {
    return std::apply(
        [](const Ts&... items) {
          GVariant* children[] = {VariantCodec<Ts>::To(items)..., nullptr};
          return g_variant_new_tuple(children, sizeof...(Ts));
        },
        t);
  }
  static std::tuple<Ts...> From(GVariant* v) {
    return FromChildren(v, std::index_sequence_for<Ts...>{});
  }

 private:
  template <std::size_t... I>
  static std::tuple<Ts...> FromChildren([[maybe_unused]] GVariant* v, std::index_sequence<I...>) {
    return std::tuple<Ts...>{ChildAs<Ts>(v, I)...};
  }
  template <typename T>
  static T ChildAs(GVariant* v, std::size_t i) {
    Variant child(g_variant_get_child_value(v, i));
    return VariantCodec<T>::From(child.get());
  }
};

template <typename T>
std::string SignatureOf() {
  return VariantCodec<T>::Signature();
}

template <typename T>
Variant ToVariant(const T& value) {
  return Variant(VariantCodec<T>::To(value));
}

// Reads `value` as a T; an error when its type is not T's signature.
template <typename T>
Result<T> FromVariant(GVariant* value) {
  const std::string want = SignatureOf<T>();
  if (value == nullptr || want != g_variant_get_type_string(value)) {
    return Fail("unexpected D-Bus value type " +
                std::string(value ? g_variant_get_type_string(value) : "(none)") + ", want " +
                want);
  }
  return VariantCodec<T>::From(value);
}
template <typename T>
Result<T> FromVariant(const Variant& value) {
  return FromVariant<T>(value.get());
}

// Signature of a list of types side by side, as in method arguments: "ss" for two strings.
template <typename... Ts>
std::string SignatureOfAll() {
  return (std::string() + ... + SignatureOf<Ts>());
}

// A tuple value holding `items` in order: the body of a message.
template <typename... Ts>
Variant MakeTuple(const Ts&... items) {
  return ToVariant(std::tuple<Ts...>(items...));
}

}  // namespace korvel::dbus
