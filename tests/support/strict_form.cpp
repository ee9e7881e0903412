// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/strict_form.h"

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>
#include <vector>

#include "support/module_docs.h"

namespace korvel::test {

namespace {

using Json = nlohmann::json;

// Members whose content is the owner's own (any object will do).
const std::vector<std::pair<std::string_view, std::string>> kFreeForm = {{"dock", "/plugins"}};

// The layout a JSON value must have, as a tree: objects hold a shape per member name, arrays a
// single shape for all their elements.
struct Shape {
  // kNumber takes any number; kInteger only one without a fraction.
  enum class Kind { kString, kBoolean, kInteger, kNumber, kObject, kFreeObject, kArray };
  Kind kind = Kind::kString;
  std::map<std::string, Shape> members{};  // kObject
  // Null when the reference arrays were empty, in which case Check accepts elements of any kind.
  // Copies of a Shape share this pointer, so Unite makes a new element instead of changing the old
  // one.
  std::shared_ptr<Shape> element{};        // kArray
};

// Both parts must match exactly; a "/plugins" in another module is still checked member by member.
bool FreeForm(std::string_view module, const std::string& pointer) {
  for (const auto& [name, free] : kFreeForm) {
    if (name == module && free == pointer) return true;
  }
  return false;
}

// The shape that both `a` and `b` have; throws where the reference documents disagree.
Shape Unite(const Shape& a, const Shape& b, const std::string& pointer) {
  using Kind = Shape::Kind;
  const auto numeric = [](Kind kind) { return kind == Kind::kInteger || kind == Kind::kNumber; };
  if (numeric(a.kind) && numeric(b.kind)) {
    // An integer in one document and a fraction in the other widen to kNumber, so 12 and 10.5
    // together allow both.
    return {.kind = a.kind == b.kind ? a.kind : Kind::kNumber};
  }
  if (a.kind != b.kind) {
    throw std::logic_error("the reference documents disagree at " + pointer);
  }
  Shape united = a;
  if (a.kind == Kind::kObject) {
    for (const auto& [name, member] : b.members) {
      const auto it = a.members.find(name);
      if (it == a.members.end()) {
        throw std::logic_error("the reference documents disagree at " + pointer + "/" + name);
      }
      united.members[name] = Unite(it->second, member, pointer + "/" + name);
    }
    // Every member of `b` was found in `a` by now, so a different count means that `a` has members
    // `b` lacks.
    if (b.members.size() != a.members.size()) {
      throw std::logic_error("the reference documents disagree at " + pointer);
    }
  }
  // An empty array says nothing about its elements, so the other document's element shape is used.
  // When only `b` is empty, the copy of `a` already holds it.
  if (a.kind == Kind::kArray && a.element && b.element) {
    united.element = std::make_shared<Shape>(Unite(*a.element, *b.element, pointer + "/-"));
  } else if (a.kind == Kind::kArray && !a.element) {
    united.element = b.element;
  }
  return united;
}

Shape ShapeOf(std::string_view module, const Json& value, const std::string& pointer) {
  using Kind = Shape::Kind;
  switch (value.type()) {
    case Json::value_t::string:
      return {.kind = Kind::kString};
    case Json::value_t::boolean:
      return {.kind = Kind::kBoolean};
    // The parser stores 600 as unsigned and -1 as signed; both count as integers, or the
    // screensaver's line_power_delay would disagree between its documents.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return {.kind = Kind::kInteger};
    case Json::value_t::number_float:
      return {.kind = Kind::kNumber};
    case Json::value_t::object: {
      // Tested before descending, so the null inside the dock's tray items never reaches the
      // default case, which throws.
      if (FreeForm(module, pointer)) return {.kind = Kind::kFreeObject};
      Shape shape{.kind = Kind::kObject};
      for (const auto& [name, member] : value.items()) {
        shape.members[name] = ShapeOf(module, member, pointer + "/" + name);
      }
      return shape;
    }
    case Json::value_t::array: {
      Shape shape{.kind = Kind::kArray};
      for (const Json& item : value) {
        Shape element = ShapeOf(module, item, pointer + "/-");
        // Folds all elements into one shape, so elements that differ in kind or members make the
        // reference document itself fail. They share the pointer "/-", as no single index applies.
        shape.element = std::make_shared<Shape>(
            shape.element ? Unite(*shape.element, element, pointer + "/-") : element);
      }
      return shape;
    }
    default:
      throw std::logic_error("a reference document is not complete at " + pointer);
  }
}

const char* KindText(Shape::Kind kind) {
  switch (kind) {
    case Shape::Kind::kString:
      return "a string";
    case Shape::Kind::kBoolean:
      return "a boolean";
    case Shape::Kind::kInteger:
      return "an integer";
    case Shape::Kind::kNumber:
      return "a number";
    case Shape::Kind::kObject:
    case Shape::Kind::kFreeObject:
      return "an object";
    case Shape::Kind::kArray:
      return "an array";
  }
  return "";
}

std::string Kind(const Json& value) {
  if (value.is_null()) return "null";
  // Asked before type_name(), which says "number" for fractions and integers alike; a message
  // would otherwise read "is a number, not an integer".
  if (value.is_number_float()) return "a fractional number";
  if (value.is_object() || value.is_array()) return std::string("an ") + value.type_name();
  return std::string("a ") + value.type_name();
}

bool Fits(const Json& value, Shape::Kind kind) {
  switch (kind) {
    case Shape::Kind::kString:
      return value.is_string();
    case Shape::Kind::kBoolean:
      return value.is_boolean();
    case Shape::Kind::kInteger:
      // True for signed and unsigned values, but not for 12.0, which the parser stores as floating
      // point.
      return value.is_number_integer();
    case Shape::Kind::kNumber:
      return value.is_number();
    case Shape::Kind::kObject:
    case Shape::Kind::kFreeObject:
      return value.is_object();
    case Shape::Kind::kArray:
      return value.is_array();
  }
  return false;
}

// Answers the first fault only, going from the value's own kind to unknown members, then to
// missing or misshapen ones. A launcher document with "version":1 gives "member /version is a
// number, not a string".
std::optional<std::string> Check(const Json& value, const Shape& shape,
                                 const std::string& pointer) {
  if (!Fits(value, shape.kind)) {
    return "member " + (pointer.empty() ? std::string("/") : pointer) + " is " + Kind(value) +
           ", not " + KindText(shape.kind);
  }
  if (shape.kind == Shape::Kind::kObject) {
    for (const auto& [name, member] : value.items()) {
      if (!shape.members.contains(name)) return "unknown member " + pointer + "/" + name;
    }
    for (const auto& [name, member] : shape.members) {
      const auto it = value.find(name);
      if (it == value.end()) return "missing member " + pointer + "/" + name;
      if (auto fault = Check(*it, member, pointer + "/" + name)) return fault;
    }
  }
  // Length is not checked, so an empty array fits any array shape. A kFreeObject matches neither
  // branch and is accepted whatever it holds.
  if (shape.kind == Shape::Kind::kArray && shape.element) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto fault = Check(value[i], *shape.element, pointer + "/" + std::to_string(i))) {
        return fault;
      }
    }
  }
  return std::nullopt;
}

// Derived on first use and then kept. If the reference documents are faulty the exception leaves
// the static unset, so the next call tries again and throws too. The transparent comparator allows
// lookup by string_view.
const std::map<std::string, Shape, std::less<>>& Forms() {
  static const auto forms = [] {
    std::map<std::string, Shape, std::less<>> shapes;
    for (const ModuleDocs& docs : AllModuleDocs()) {
      shapes[docs.name] = Unite(ShapeOf(docs.name, Json::parse(docs.a), ""),
                                ShapeOf(docs.name, Json::parse(docs.b), ""), "");
    }
    return shapes;
  }();
  return forms;
}

}  // namespace

bool HasStrictForm(std::string_view name) { return Forms().contains(name); }

// An unknown module throws, so callers that can't be sure ask HasStrictForm first; a bad document
// is an answer, not an exception.
std::optional<std::string> StrictFormFault(std::string_view name, std::string_view document) {
  const auto it = Forms().find(name);
  if (it == Forms().end()) {
    throw std::logic_error("no strict form of " + std::string(name));
  }
  // With exceptions switched off, malformed text comes back as a discarded value, unlike the
  // reference documents, whose parsing throws.
  const Json value = Json::parse(document, nullptr, false);
  if (value.is_discarded()) return "not a JSON text";
  return Check(value, it->second, "");
}

}  // namespace korvel::test
