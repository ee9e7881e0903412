#include "keyring/keyring.h"

#include <fmt/format.h>

// The calls by object path (opening a collection, creating an item) are only declared for callers
// that opt in.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/stop_guard.h"

namespace korvel::keyring {
namespace {

constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";
constexpr const char* kDefaultAlias = "default";
constexpr const char* kContentType = "text/plain; charset=utf8";
constexpr std::string_view kGetTimeout = "查询keyring接口超时";
constexpr std::string_view kSetTimeout = "设置keyring接口超时";
constexpr std::string_view kDeleteTimeout = "删除keyring接口超时";
constexpr std::string_view kLocked = "the keyring collection is locked";

std::atomic<std::size_t> pendingTasks{0};

template <typename T>
struct ObjectUnref {
  void operator()(T* object) const { g_object_unref(object); }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref<T>>;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct ItemListFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

// Takes ownership of `error`.
Error FromGError(GError* error) {
  Error result(error != nullptr ? error->message : "keyring call failed without a reason");
  if (error != nullptr) g_error_free(error);
  return result;
}

// A private main context, thread-default for one task: the proxies libsecret makes during the task
// subscribe to their signals here instead of on the global default context, and whatever those
// subscriptions queued is dispatched and released when the task ends. Nothing touches the bus
// thread's context.
class TaskContext {
 public:
  TaskContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~TaskContext() {
    g_main_context_pop_thread_default(context_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }
  TaskContext(const TaskContext&) = delete;
  TaskContext& operator=(const TaskContext&) = delete;

 private:
  GMainContext* context_;
};

// The process-wide service connection with its transfer session; libsecret shares and guards it.
Result<ObjectPtr<SecretService>> Connect() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) return Fail(FromGError(error));
  return ObjectPtr<SecretService>(service);
}

// The login collection, or the one behind the default alias where there is no login collection.
Result<ObjectPtr<SecretCollection>> OpenCollection(SecretService* service) {
  GError* error = nullptr;
  SecretCollection* collection = secret_collection_new_for_dbus_path_sync(
      service, kLoginCollection, SECRET_COLLECTION_NONE, nullptr, &error);
  if (collection != nullptr) return ObjectPtr<SecretCollection>(collection);
  KLOG_DEBUG("keyring: no login collection ({}), using the default alias", error->message);
  g_clear_error(&error);
  collection = secret_collection_for_alias_sync(service, kDefaultAlias, SECRET_COLLECTION_NONE,
                                                nullptr, &error);
  if (collection != nullptr) return ObjectPtr<SecretCollection>(collection);
  if (error != nullptr) return Fail(FromGError(error));
  return Fail("the keyring has neither a login nor a default collection");
}

// Unlocking may bring up a prompt; an unanswered prompt keeps this waiting until the caller's
// time-out has long passed, which is why every operation runs on a task of its own.
Status Unlock(SecretService* service, SecretCollection* collection) {
  if (!secret_collection_get_locked(collection)) return {};
  GList objects{collection, nullptr, nullptr};
  GList* unlocked = nullptr;
  GError* error = nullptr;
  secret_service_unlock_sync(service, &objects, nullptr, &unlocked, &error);
  const bool done = unlocked != nullptr;
  g_list_free_full(unlocked, g_object_unref);
  if (error != nullptr) return Fail(FromGError(error));
  if (!done) return Fail(std::string(kLocked));
  return {};
}

struct Opened {
  ObjectPtr<SecretService> service;
  ObjectPtr<SecretCollection> collection;
};

Result<Opened> OpenUnlocked() {
  auto service = Connect();
  if (!service) return Fail(service.error());
  auto collection = OpenCollection(service->get());
  if (!collection) return Fail(collection.error());
  if (auto unlocked = Unlock(service->get(), collection->get()); !unlocked) {
    return Fail(unlocked.error());
  }
  return Opened{std::move(*service), std::move(*collection)};
}

// The collection's items with the two attributes (the first only, unless `all`), whatever schema
// name they carry, so that items written by other programs with the same service and user are
// found as well. The collection is asked directly: libsecret's own search kept something of every
// search for good, a leak in a process that reads the keyring on every settings pass.
Result<ItemList> Search(SecretService* service, SecretCollection* collection,
                        const std::string& serviceName, const std::string& user, bool all) {
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "username", user.c_str());
  g_variant_builder_add(&attributes, "{ss}", "service", serviceName.c_str());
  GError* error = nullptr;
  GVariant* reply = g_dbus_proxy_call_sync(G_DBUS_PROXY(collection), "SearchItems",
                                           g_variant_new("(a{ss})", &attributes),
                                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) return Fail(FromGError(error));
  GVariantIter* paths = nullptr;
  g_variant_get(reply, "(ao)", &paths);
  GList* items = nullptr;
  const char* path = nullptr;
  while (g_variant_iter_next(paths, "&o", &path)) {
    SecretItem* item =
        secret_item_new_for_dbus_path_sync(service, path, SECRET_ITEM_NONE, nullptr, &error);
    if (item == nullptr) break;
    items = g_list_append(items, item);
    if (!all) break;
  }
  g_variant_iter_free(paths);
  g_variant_unref(reply);
  if (error != nullptr) {
    g_list_free_full(items, g_object_unref);
    return Fail(FromGError(error));
  }
  if (items == nullptr) return Fail(ErrSecretNotFound());
  return ItemList(items);
}

Result<std::string> GetNow(const std::string& service, const std::string& user) {
  auto opened = OpenUnlocked();
  if (!opened) return Fail(opened.error());
  auto items = Search(opened->service.get(), opened->collection.get(), service, user, false);
  if (!items) return Fail(items.error());
  SecretItem* item = SECRET_ITEM(items->get()->data);
  if (secret_item_get_locked(item)) return Fail(std::string(kLocked));
  GError* error = nullptr;
  if (!secret_item_load_secret_sync(item, nullptr, &error)) return Fail(FromGError(error));
  const ValuePtr value(secret_item_get_secret(item));
  if (!value) return Fail(std::string(kLocked));
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  return std::string(data, length);
}

// Writes by object path: an item proxy for the new item is not needed, and making one would fail
// (and report a write that happened as failed) when another caller deletes the item at once.
Status SetNow(const std::string& service, const std::string& user, const std::string& text) {
  auto opened = OpenUnlocked();
  if (!opened) return Fail(opened.error());
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "username", user.c_str());
  g_variant_builder_add(&attributes, "{ss}", "service", service.c_str());
  const std::string label = fmt::format("Password for '{}' on '{}'", user, service);
  GHashTable* properties = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                                 reinterpret_cast<GDestroyNotify>(g_variant_unref));
  g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                      g_variant_ref_sink(g_variant_new_string(label.c_str())));
  g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                      g_variant_ref_sink(g_variant_builder_end(&attributes)));
  const ValuePtr value(
      secret_value_new(text.data(), static_cast<gssize>(text.size()), kContentType));
  GError* error = nullptr;
  gchar* path = secret_service_create_item_dbus_path_sync(
      opened->service.get(), g_dbus_proxy_get_object_path(G_DBUS_PROXY(opened->collection.get())),
      properties, value.get(), SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
  g_hash_table_unref(properties);
  if (path == nullptr) return Fail(FromGError(error));
  g_free(path);
  return {};
}

// Removes every match: an item left behind by another program would otherwise be found by the
// next Get as though the delete never happened.
Status DeleteNow(const std::string& service, const std::string& user) {
  auto opened = OpenUnlocked();
  if (!opened) return Fail(opened.error());
  auto items = Search(opened->service.get(), opened->collection.get(), service, user, true);
  if (!items) return Fail(items.error());
  for (GList* node = items->get(); node != nullptr; node = node->next) {
    GError* error = nullptr;
    if (!secret_item_delete_sync(SECRET_ITEM(node->data), nullptr, &error)) {
      return Fail(FromGError(error));
    }
  }
  return {};
}

// What a task and its caller share. The caller may give up and return before the task ends, so the
// task owns it jointly and never writes anything that belongs to the caller.
template <typename T>
struct Slot {
  explicit Slot(std::string_view timeoutText) : outcome(Fail(std::string(timeoutText))) {}
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;
  Result<T> outcome;
};

// Runs `work` on a task of its own and waits for it at most kTimeout.
template <typename T, typename Work>
Result<T> RunBounded(std::string_view operation, std::string_view timeoutText, Work work) {
  auto slot = std::make_shared<Slot<T>>(timeoutText);
  ++pendingTasks;
  try {
    std::thread([slot, operation, work = std::move(work)]() mutable {
      Result<T> outcome = [&] {
        const TaskContext context;
        return work();
      }();
      std::lock_guard lock(slot->mutex);
      if (slot->abandoned) {
        KLOG_DEBUG("keyring {} answered after the time-out; outcome dropped", operation);
      }
      slot->outcome = std::move(outcome);
      slot->done = true;
      slot->finished.notify_all();
      --pendingTasks;
    }).detach();
  } catch (const std::system_error& e) {
    --pendingTasks;
    return Fail(fmt::format("keyring {}: cannot start a task: {}", operation, e.what()));
  }
  std::unique_lock lock(slot->mutex);
  if (!slot->finished.wait_for(lock, kTimeout, [&] { return slot->done; })) {
    slot->abandoned = true;
    KLOG_ERROR("{}", timeoutText);
    return Fail(std::string(timeoutText));
  }
  return std::move(slot->outcome);
}

template <typename T>
Result<T> Logged(Result<T> result, std::string_view operation, std::string_view service,
                 std::string_view user) {
  if (!result && !result.error().Is(ErrorId::kKeyringNotFound)) {
    KLOG_ERROR("keyring {} (service {}, user {}): {}", operation, service, user,
               result.error().Text());
  }
  return result;
}

}  // namespace

const Error& ErrSecretNotFound() {
  static const Error error("secret not found in keyring", ErrorId::kKeyringNotFound);
  return error;
}

Result<std::string> Get(std::string_view service, std::string_view user) {
  return RunBounded<std::string>("get", kGetTimeout,
                                 [service = std::string(service), user = std::string(user)] {
                                   return Logged(GetNow(service, user), "get", service, user);
                                 });
}

Status Set(std::string_view service, std::string_view user, std::string_view text) {
  return RunBounded<void>(
      "set", kSetTimeout,
      [service = std::string(service), user = std::string(user), text = std::string(text)] {
        const StopGuard writing;
        return Logged(SetNow(service, user, text), "set", service, user);
      });
}

Status Delete(std::string_view service, std::string_view user) {
  return RunBounded<void>("delete", kDeleteTimeout,
                          [service = std::string(service), user = std::string(user)] {
                            const StopGuard writing;
                            return Logged(DeleteNow(service, user), "delete", service, user);
                          });
}

std::size_t PendingTasks() { return pendingTasks.load(); }

}  // namespace korvel::keyring
