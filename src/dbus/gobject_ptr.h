// Owning handles for the GLib objects the bus code passes around, so that every reference taken
// is dropped on every path.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>
#include <utility>

namespace korvel::dbus {

// A counted reference to a GObject (connection, message, method invocation, ...).
template <typename T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  // Takes over a reference the caller owns (what *_new and *_finish functions return).
  static GObjectPtr Adopt(T* object) {
    GObjectPtr p;
    p.object_ = object;
    return p;
  }
  // Takes a reference of its own.
  static GObjectPtr Ref(T* object) {
    return Adopt(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
  }

  GObjectPtr(const GObjectPtr& other) : object_(other.object_) {
    if (object_) g_object_ref(object_);
  }
  GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GObjectPtr() {
    if (object_) g_object_unref(object_);
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() { GObjectPtr().swap(*this); }
  void swap(GObjectPtr& other) noexcept { std::swap(object_, other.object_); }

 private:
  T* object_ = nullptr;
};

struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
// Filled through out-parameters: `GErrorPtr err; f(..., OutPtr(err));`.
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

// Passes a unique_ptr as a T** out-parameter and adopts what the callee stored.
template <typename P>
class OutParam {
 public:
  explicit OutParam(P& owner) : owner_(owner) {}
  ~OutParam() { owner_.reset(raw_); }
  operator typename P::pointer *() { return &raw_; }

 private:
  P& owner_;
  typename P::pointer raw_ = nullptr;
};
template <typename P>
OutParam<P> OutPtr(P& owner) {
  return OutParam<P>(owner);
}

// The message of a GError, with the "GDBus.Error:<name>: " prefix of remote errors removed so
// that a peer's error reads as the text the peer sent.
std::string GErrorText(const GError* error);

}  // namespace korvel::dbus
