// The declaration of a service's D-Bus surface: its methods, properties and signals in one table.
// The frame (DBusProxy) builds both the dispatch and the introspection data from it, so what a
// peer sees in Introspect is exactly what the frame answers.
//
//   ServiceSpec Svc::MakeDBusSpec() {
//     return {
//         .methods = {Method("Echo", [this](const std::string& s) -> Reply<std::string> {...}),
//                     Method("Who", [this](const Sender& caller) -> Reply<> {...})},
//         .properties = {Property("UserName", &userName_)},
//         .signals = {Signal("LoginState", {{"state", "i"}})},
//     };
//   }
//
// A handler's argument types give the method's in-signature and its Reply<T> the out-signature
// (T = void: nothing, a std::tuple: several values). A first parameter of type Sender receives
// the caller's unique bus name and is not part of the D-Bus signature.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/dbus_error.h"
#include "common/error.h"
#include "dbus/variant.h"

namespace korvel::dbus {

// The caller's unique bus name.
struct Sender {
  std::string name;
};

// How a handler fails. A plain Error goes out as the method-named error (the service's
// interface, a dot, the method's name; the error's text as the argument); a DBusError (the
// numbered form, for example) goes out as it stands.
class MethodError {
 public:
  MethodError(Error error) : value_(std::move(error)) {}      // NOLINT: implicit by design
  MethodError(DBusError error) : value_(std::move(error)) {}  // NOLINT: implicit by design
  const Error* AsError() const { return std::get_if<Error>(&value_); }
  const DBusError* AsDBusError() const { return std::get_if<DBusError>(&value_); }

 private:
  std::variant<Error, DBusError> value_;
};

// What a handler returns: its reply value(s) or its failure. `return Fail(err);` and
// `return std::unexpected(dbusError);` both work.
template <typename T = void>
using Reply = std::expected<T, MethodError>;

struct MethodCall {
  std::string sender;
  Variant params;  // the in-arguments as one tuple, already checked against the in-signature
};

struct MethodSpec {
  std::string name;
  std::string in;   // signature of the D-Bus arguments
  std::string out;  // signature of the reply values
  bool withSender = false;
  // Decodes the arguments, runs the handler and encodes the reply tuple.
  std::function<Reply<Variant>(const MethodCall&)> invoke;
};

struct PropertySpec {
  std::string name;
  std::string signature;
  // Reads the live value. Called with the frame's property lock held: read fields only.
  std::function<Variant()> get;
};

struct SignalArg {
  std::string name;
  std::string signature;
};

struct SignalSpec {
  std::string name;
  std::vector<SignalArg> args;
};

// A further interface of the same object, with members of its own. Its property names must
// differ from those of the other interfaces: a property is announced on the interface that
// declares it.
struct InterfaceSpec {
  std::string name;
  std::vector<MethodSpec> methods{};
  std::vector<PropertySpec> properties{};
  std::vector<SignalSpec> signals{};
};

struct ServiceSpec {
  std::vector<MethodSpec> methods{};
  std::vector<PropertySpec> properties{};
  std::vector<SignalSpec> signals{};
  std::vector<InterfaceSpec> moreInterfaces{};
};

namespace detail {

template <typename F>
struct Callable : Callable<decltype(&F::operator())> {};
template <typename C, typename R, typename... A>
struct Callable<R (C::*)(A...) const> {
  using Result = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <typename C, typename R, typename... A>
struct Callable<R (C::*)(A...)> : Callable<R (C::*)(A...) const> {};
template <typename R, typename... A>
struct Callable<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<std::decay_t<A>...>;
};

template <typename R>
struct ReplyValue {
  static_assert(sizeof(R) == 0, "a method handler returns Reply<T>");
};
template <typename T>
struct ReplyValue<std::expected<T, MethodError>> {
  using Type = T;
};

template <typename Tuple>
struct SplitSender {
  static constexpr bool kWithSender = false;
  using Args = Tuple;
};
template <typename... A>
struct SplitSender<std::tuple<Sender, A...>> {
  static constexpr bool kWithSender = true;
  using Args = std::tuple<A...>;
};

template <typename T>
struct OutValues {
  static std::string Signature() { return SignatureOf<T>(); }
  static Variant Encode(const T& v) { return MakeTuple(v); }
};
template <>
struct OutValues<void> {
  static std::string Signature() { return ""; }
};
template <typename... Ts>
struct OutValues<std::tuple<Ts...>> {
  static std::string Signature() { return SignatureOfAll<Ts...>(); }
  static Variant Encode(const std::tuple<Ts...>& v) { return ToVariant(v); }
};

template <typename Tuple>
struct ArgSignature;
template <typename... A>
struct ArgSignature<std::tuple<A...>> {
  static std::string Get() { return SignatureOfAll<A...>(); }
};

}  // namespace detail

// Declares the method `name` answered by `handler`.
template <typename F>
MethodSpec Method(std::string name, F handler) {
  using Traits = detail::Callable<std::decay_t<F>>;
  using Split = detail::SplitSender<typename Traits::Args>;
  using Args = typename Split::Args;
  using Out = typename detail::ReplyValue<typename Traits::Result>::Type;

  MethodSpec spec;
  spec.name = std::move(name);
  spec.in = detail::ArgSignature<Args>::Get();
  spec.out = detail::OutValues<Out>::Signature();
  spec.withSender = Split::kWithSender;
  spec.invoke = [handler = std::move(handler)](const MethodCall& call) -> Reply<Variant> {
    Args args = VariantCodec<Args>::From(call.params.get());
    auto run = [&](auto&&... a) {
      if constexpr (Split::kWithSender) {
        return handler(Sender{call.sender}, std::forward<decltype(a)>(a)...);
      } else {
        return handler(std::forward<decltype(a)>(a)...);
      }
    };
    auto result = std::apply(run, std::move(args));
    if (!result) return std::unexpected(std::move(result.error()));
    if constexpr (std::is_void_v<Out>) {
      return MakeTuple();
    } else {
      return detail::OutValues<Out>::Encode(*result);
    }
  };
  return spec;
}

// Declares the method `name` answered by the member function `fn` of `object`.
template <typename C, typename R, typename... A>
MethodSpec Method(std::string name, C* object, R (C::*fn)(A...)) {
  return Method(std::move(name),
                [object, fn](A... a) -> R { return (object->*fn)(std::move(a)...); });
}

// Declares the read-only property `name` whose value is the live field `*field`.
template <typename T>
PropertySpec Property(std::string name, const T* field) {
  return {std::move(name), SignatureOf<T>(), [field] { return ToVariant(*field); }};
}

// Declares the read-only property `name` of type T whose value `getter` reads.
template <typename T, typename G>
PropertySpec PropertyFrom(std::string name, G getter) {
  return {std::move(name), SignatureOf<T>(),
          [getter = std::move(getter)] { return ToVariant<T>(getter()); }};
}

inline SignalSpec Signal(std::string name, std::vector<SignalArg> args = {}) {
  return {std::move(name), std::move(args)};
}

// The <method> elements of `methods` (arguments unnamed, in before out), indented to sit inside
// an <interface> element.
std::string MethodsXml(const std::vector<MethodSpec>& methods);

// A hand-made introspection document: the document-type header, then the node `nodeName` with
// `interfaces` (<interface> elements) followed by the standard Introspectable interface.
std::string IntrospectionDocument(const std::string& nodeName, const std::string& interfaces);

// The introspection document of a service: one node named after its bus name with the
// standard Introspectable and Properties interfaces, the service interface and its further
// interfaces.
std::string IntrospectionXml(const std::string& busName, const std::string& interface,
                             const ServiceSpec& spec);

}  // namespace korvel::dbus
