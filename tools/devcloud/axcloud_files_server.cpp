/*
 * Serves each user's files in the application cloud, with contents in an ObjectStore and metadata
 * in the StateStore document "axcloud_files". A client gets a signed URL from Acl, uploads with
 * it, and then calls NoteMeta, which records the file only if the store has the object. GetMeta
 * and SpaceUsage read those records; DeleteMeta and Empty drop the record first and the object
 * after it. ObjectName gives the name that links both sides, and WithUser turns the request's
 * token into the user name for the file handlers.
 */
#include "devcloud/axcloud_files_server.h"

#include <chrono>
#include <map>
#include <memory>

#include "common/crypto.h"
#include "common/uuid.h"
#include "devcloud/account_server.h"
#include "devcloud/axcloud_server.h"
#include "devcloud/object_store_server.h"
#include "devcloud/server.h"

namespace korvel::devcloud {

namespace {

// Document "axcloud_limits": {"file_size_max","total_size"}.
constexpr const char* kLimits = "axcloud_limits";
// Document "axcloud_files": {username: {object name: metadata with "bin_path"}}.
constexpr const char* kFiles = "axcloud_files";
// Goes out in the Acl answer and into the stored metadata, so both name the same storage kind.
constexpr std::int64_t kUssAliOSS = 4;

// One object per user, application and key.
std::string ObjectName(const std::string& username, const std::string& binPath,
                       const std::string& key) {
  // The newlines keep the parts apart: "ab" with "c" hashes differently from "a" with "bc". Stored
  // objects and records are found by this hash, so changing the format would orphan them.
  return Sha256Hex(username + "\n" + binPath + "\n" + key);
}

// The path must match exactly, and the first matching entry wins. A path that is not listed gives
// "", which NoteMeta stores as the appid without refusing.
std::string AppID(StateStore& state, const std::string& binPath) {
  const Json list = state.Get("axcloud_whitelist");
  if (list.is_array()) {
    for (const Json& item : list) {
      if (item.is_object() && item.value("path", std::string()) == binPath) {
        return item.value("appid", std::string());
      }
    }
  }
  return "";
}

// Calls `handle` with the username of a valid token; 401 otherwise.
Handler WithUser(StateStore& state,
                 std::function<Answer(const std::string&, const httplib::Request&)> handle) {
  // The handler outlives this call, so it owns handle by move but holds the state by reference;
  // the StateStore must last as long as the routes.
  return [&state, handle = std::move(handle)](const httplib::Request& request) {
    const Json grant = ValidGrant(state, RequestToken(request));
    if (grant.is_null()) return Refuse(401, "token expired", 401);
    return handle(grant.value("username", std::string()), request);
  };
}

struct FileRef {
  std::string binPath;
  std::string key;
};

// bin_path and key from the query (GET) or the JSON body.
std::optional<FileRef> FileOf(const httplib::Request& request, bool fromBody) {
  FileRef ref;
  if (fromBody) {
    auto body = JsonBody(request);
    if (!body || !body->is_object()) return std::nullopt;
    ref.binPath = body->value("bin_path", std::string());
    ref.key = body->value("key", std::string());
  } else {
    ref.binPath = request.get_param_value("bin_path");
    ref.key = request.get_param_value("key");
  }
  // A missing member or parameter reads as "", so absent and empty values are refused alike, and
  // callers can rely on both fields being filled.
  if (ref.binPath.empty() || ref.key.empty()) return std::nullopt;
  return ref;
}

Answer Acl(const ObjectStore& store, const std::string& username, const httplib::Request& request) {
  const auto file = FileOf(request, false);
  if (!file) return Refuse(10000, "bin_path and key required");
  const std::string method = request.get_param_value("method");
  const std::string name = ObjectName(username, file->binPath, file->key);
  // The URL uses the host the client itself addressed, so it points back to an address that client
  // can reach.
  const std::string base = "http://" + request.get_header_value("Host");
  const std::int64_t expires = UnixNow() + ObjectStore::kDefaultTtl.count();
  std::string url;
  if (method == "put") {
    // The MD5 arrives as 32 hex digits, which decode to 16 bytes. It is signed as the Base64 of
    // those raw bytes, 24 characters, the form a Content-MD5 header carries.
    auto raw = HexDecode(request.get_param_value("md5"));
    if (!raw || raw->size() != 16) return Refuse(10000, "md5 required for put");
    url = store.SignURL(base, "PUT", name, Base64Encode(*raw), expires);
  } else if (method == "get") {
    url = store.SignURL(base, "GET", name, "", expires);
  } else {
    return Refuse(10000, "method must be put or get");
  }
  return Ok({{"uss", kUssAliOSS}, {"acl", {{"sign_url", url}}}});
}

Answer NoteMeta(StateStore& state, const ObjectStore& store, const std::string& username,
                const httplib::Request& request) {
  const auto file = FileOf(request, true);
  if (!file) return Refuse(10000, "bin_path and key required");
  const std::string name = ObjectName(username, file->binPath, file->key);
  // Size and MD5 are taken from the stored object, not from the request, so the upload has to come
  // before this call.
  const auto info = store.Stat(name);
  if (!info) return Refuse(10000, "object not uploaded");
  Json meta;
  // Read before the update: the store's lock is held while the change runs.
  const std::string appId = AppID(state, file->binPath);
  (void)state.Update(kFiles, [&](Json& files) {
    if (!files.is_object()) files = Json::object();
    Json& mine = files[username];
    if (!mine.is_object()) mine = Json::object();
    // Noting the same file again replaces its record but keeps its id; a new id is used only for a
    // new record or one without an id.
    const std::string id = mine.contains(name) ? mine[name].value("id", NewUUID()) : NewUUID();
    meta = {{"id", id},         {"appid", appId},     {"key", file->key}, {"bucket", "devcloud"},
            {"md5", info->md5}, {"size", info->size}, {"uss", kUssAliOSS}};
    // Only the stored copy gains bin_path, which SpaceUsage groups by; the answer goes out without
    // it, and GetMeta strips it to match.
    mine[name] = meta;
    mine[name]["bin_path"] = file->binPath;
    return true;
  });
  return Ok(meta);
}

Answer GetMeta(StateStore& state, const std::string& username, const httplib::Request& request) {
  const auto file = FileOf(request, false);
  if (!file) return Refuse(10000, "bin_path and key required");
  const Json files = state.Get(kFiles);
  const std::string name = ObjectName(username, file->binPath, file->key);
  // Each contains() guards the lookup after it, because operator[] on a const Json is undefined
  // for a missing key.
  if (!files.is_object() || !files.contains(username) || !files[username].contains(name)) {
    return Refuse(2004, "record not exist");
  }
  Json meta = files[username][name];
  meta.erase("bin_path");
  return Ok(meta);
}

Answer DeleteMeta(StateStore& state, ObjectStore& store, const std::string& username,
                  const httplib::Request& request) {
  const auto file = FileOf(request, true);
  if (!file) return Refuse(10000, "bin_path and key required");
  const std::string name = ObjectName(username, file->binPath, file->key);
  bool known = false;
  (void)state.Update(kFiles, [&](Json& files) {
    if (!files.is_object() || !files.contains(username) || !files[username].contains(name)) {
      return false;
    }
    files[username].erase(name);
    known = true;
    return true;
  });
  if (!known) return Refuse(2004, "record not exist");
  // Reached only once the record is gone, so an interruption between the two steps leaves an
  // unlisted object rather than a record pointing at nothing.
  store.Remove(name);
  return Ok(file->key);
}

// Adds up recorded sizes per application: files of 100 and 50 bytes under one bin_path and 7 under
// another give two entries, 150 and 7. Uploads that were never noted do not count.
Answer SpaceUsage(StateStore& state, const std::string& username) {
  std::map<std::string, std::int64_t> perApp;
  const Json files = state.Get(kFiles);
  if (files.is_object() && files.contains(username)) {
    for (const auto& [name, meta] : files[username].items()) {
      perApp[meta.value("bin_path", std::string())] += meta.value("size", std::int64_t{0});
    }
  }
  Json list = Json::array();
  for (const auto& [binPath, size] : perApp)
    list.push_back({{"bin_path", binPath}, {"size", size}});
  const Json profile = AccountProfile(state, username);
  // Without an account profile the user name stands in for the uid.
  return Ok({{"userid", profile.is_object() ? profile.value("uid", std::string()) : username},
             {"total_size", FileLimits(state).totalSize},
             {"use_list", list}});
}

Answer Empty(StateStore& state, ObjectStore& store, const std::string& username) {
  // Keeps the erased records so their objects can be removed after the update; the record keys are
  // the object names. It stays null when the user has no records, and the answer is still a
  // success.
  Json removed;
  (void)state.Update(kFiles, [&](Json& files) {
    if (!files.is_object() || !files.contains(username)) return false;
    removed = files[username];
    files.erase(username);
    return true;
  });
  if (removed.is_object()) {
    for (const auto& [name, meta] : removed.items()) store.Remove(name);
  }
  return Ok();
}

Answer SetLimits(StateStore& state, const httplib::Request& request) {
  auto body = JsonBody(request);
  if (!body || !body->is_object()) return Refuse(10001, "body must be a JSON object");
  // Starting from the current limits lets a body with only "total_size" leave file_size_max as it
  // was.
  Limits limits = FileLimits(state);
  if (body->contains("file_size_max")) limits.fileSizeMax = (*body)["file_size_max"];
  if (body->contains("total_size")) limits.totalSize = (*body)["total_size"];
  if (auto st = state.Put(
          kLimits, {{"file_size_max", limits.fileSizeMax}, {"total_size", limits.totalSize}});
      !st) {
    return Refuse(9999, st.error().Text(), 500);
  }
  return Ok();
}

}  // namespace

// Members missing from the document keep the defaults of Limits. The document is read on each
// call, so a change made by SetLimits shows at the next one.
Limits FileLimits(StateStore& state) {
  Limits limits;
  const Json doc = state.Get(kLimits);
  if (doc.is_object()) {
    limits.fileSizeMax = doc.value("file_size_max", limits.fileSizeMax);
    limits.totalSize = doc.value("total_size", limits.totalSize);
  }
  return limits;
}

void RegisterAxcloudFiles(Server& server) {
  StateStore& state = server.State();
  // The handlers share ownership of the store, which keeps it alive after this function returns.
  // An empty state directory passes an empty path on instead of a relative "objects" directory.
  auto store = std::make_shared<ObjectStore>(state.Dir().empty() ? std::filesystem::path()
                                                                 : state.Dir() / "objects");
  store->Register(server.Http());
  const std::string prefix(kAxcloudPrefix);
  const std::string api = prefix + "/api/v0";
  server.Get(api + "/app/acl",
             WithUser(state, [store](const std::string& user, const httplib::Request& r) {
               return Acl(*store, user, r);
             }));
  server.Route("PUT", api + "/app/meta",
               WithUser(state, [&state, store](const std::string& user, const httplib::Request& r) {
                 return NoteMeta(state, *store, user, r);
               }));
  server.Get(api + "/app/meta",
             WithUser(state, [&state](const std::string& user, const httplib::Request& r) {
               return GetMeta(state, user, r);
             }));
  server.Route("DELETE", api + "/app/meta",
               WithUser(state, [&state, store](const std::string& user, const httplib::Request& r) {
                 return DeleteMeta(state, *store, user, r);
               }));
  server.Get(api + "/user/space/usage",
             WithUser(state, [&state](const std::string& user, const httplib::Request&) {
               return SpaceUsage(state, user);
             }));
  server.Route("DELETE", prefix + "/api/v1/yun/empty",
               WithUser(state, [&state, store](const std::string& user, const httplib::Request&) {
                 return Empty(state, *store, user);
               }));
  // The limits are one setting for the whole server, so this route is not tied to a user name.
  server.Post(prefix + "/devcloud/limits",
              [&state](const httplib::Request& r) { return SetLimits(state, r); });
}

}  // namespace korvel::devcloud
