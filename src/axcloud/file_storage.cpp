/*
 * Serves applications' requests to upload, download, delete and describe their files in the cloud.
 * The four D-Bus methods first pass CheckCaller, which yields the white-list item whose BinPath
 * then identifies the application to the server. For the contents, DoUpload and DoDownload ask the
 * server for a signed address and exchange the bytes with the bucket obtained from it. Upload and
 * Delete queue a sync time once the server has accepted the change. Internal errors become D-Bus
 * errors through Numbered on the way out.
 */
#include "axcloud/file_storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <numeric>

#include "axcloud/file_cache.h"
#include "axcloud/file_check.h"
#include "axcloud/file_server_api.h"
#include "axcloud/object_store.h"
#include "axcloud/white_list_refresh.h"
#include "common/crypto.h"
#include "common/file_util.h"
#include "common/log.h"
#include "common/numbered_errors.h"
#include "common/settings.h"
#include "common/sys_error.h"
#include "session/event_queue.h"

namespace korvel::axcloud {

namespace {

using dbus::Reply;

constexpr const char* kRegionCN = "CN";

std::unexpected<dbus::MethodError> Numbered(const Error& e) {
  return std::unexpected<dbus::MethodError>(GenErrorByErr(e));
}

struct SizeAndMd5 {
  std::int64_t size = 0;
  std::string md5{};
};

// The file's size and, when asked, its MD5, streamed.
Result<SizeAndMd5> Md5SumAndSize(const std::string& path, bool digest) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    KLOG_ERROR("md5sumAndsize stat error:[{}]", SysError("stat", path, errno).Text());
    return Fail(ErrFileOpt);
  }
  // stat reports a size for a directory too, so it has to be refused before the size is used.
  if (S_ISDIR(st.st_mode)) return Fail(ErrPathNotFile);
  SizeAndMd5 out{.size = static_cast<std::int64_t>(st.st_size)};
  // CheckSpace passes false and so avoids reading a whole file just to learn its size.
  if (!digest) return out;
  auto md5 = Md5HexFile(path);
  if (!md5) {
    KLOG_ERROR("md5sumAndsize open error:[{}]", md5.error().Text());
    return Fail(ErrFileOpt);
  }
  out.md5 = *md5;
  return out;
}

// Sends whole seconds, unlike the nanosecond stamps that NowNanos makes for cache file names.
void QueueSyncTime() {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  session::EventQueue().Send(session::MsgSt{.IType = session::MsgSyncTime, .Data = now});
}

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string LastElement(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Moves a download where the application asked; the cache path when that is not possible.
std::string CheckMetadata(const std::string& temp, const std::string& destination) {
  // CheckWriteFile also creates a missing parent directory, so the move below has somewhere to go.
  if (destination.empty() || !CheckWriteFile(destination)) return temp;
  std::string target = destination;
  // Into an existing directory under its own name, as moving a file onto a directory does.
  if (auto check = FullPathCheck(destination); check && check->isDir) {
    target = destination + "/" + LastElement(temp);
  }
  // A failed move is only logged: the download is still at `temp`, and that path is a usable
  // answer.
  if (auto moved = MoveFile(temp, target); !moved) {
    KLOG_DEBUG("move file error:[{}].", moved.error().Text());
    return temp;
  }
  return destination;
}

}  // namespace

std::vector<std::uint8_t> RespDataModel(const nlohmann::ordered_json& data) {
  // The text has the form {"version":"1.0","data":...}. dump throws on strings that are not valid
  // UTF-8, and the caller then gets an empty byte vector.
  try {
    const std::string text = nlohmann::ordered_json{{"version", "1.0"}, {"data", data}}.dump();
    return {text.begin(), text.end()};
  } catch (const nlohmann::json::exception& e) {
    KLOG_ERROR("RespDataModel marshal error:[{}]", e.what());
    return {};
  }
}

FileStorage::FileStorage(session::SessionData& sess, const dbus::Connection& conn,
                         const WhiteList& list, const Switcher& switcher,
                         FileStorageOptions options)
    : sess_(sess), conn_(conn), list_(list), switcher_(switcher), options_(std::move(options)) {}

// Without an override the settings are asked on every call, not once at construction.
std::string FileStorage::Server() const {
  return options_.server.empty() ? config::GetAXCloudConf().AXCloudServerAddr : options_.server;
}

std::string FileStorage::CacheDir() const {
  return AXCloudCacheDir(options_.cacheDirSetting.empty() ? config::GetAXCloudConf().AXCloudCacheDir
                                                          : options_.cacheDirSetting);
}

void FileStorage::DoClear() const {
  // The namespace qualifier is needed: the bare name would find this member, which takes no
  // arguments. The cycle comes from the settings even when the options override the directory.
  axcloud::DoClear(CacheDir(), config::GetAXCloudConf().AXCloudClearCycle);
}

// The region is tested first, and only for Upload and Download; Delete and Metadata pass false and
// work in any region. Switches are looked up by the item's BinPath, so an application on the white
// list is still refused while its switch is off.
Reply<WhiteItem> FileStorage::CheckCaller(const dbus::Sender& caller, const char* what,
                                          bool region) {
  if (region && sess_.Snapshot().Region != kRegionCN) {
    KLOG_ERROR("地区不是国内，不允许次操作");
    return std::unexpected<dbus::MethodError>(ErrRegionNotCN);
  }
  auto item = CheckDbusSender(caller.name, conn_, sess_, list_);
  if (!item) {
    KLOG_ERROR("{} check sender called error:[{}]", what, item.error().Text());
    return Numbered(item.error());
  }
  if (!switcher_.IsEnabled(item->BinPath)) return Numbered(ErrSwitchOff);
  return *item;
}

Status FileStorage::CheckSpace(const std::string& path) {
  auto file = Md5SumAndSize(path, false);
  if (!file) return Fail(file.error());
  // Empty files are refused as well as those above the session's limit, before any request for the
  // space usage is sent.
  if (file->size == 0 || file->size > sess_.Snapshot().FileSzMax) return Fail(ErrFileSize);
  auto token = sess_.Token();
  if (!token) return Fail(token.error());
  auto usage = GetSpaceUsage(Server(), *token);
  if (!usage) return Fail(usage.error());
  // The int64 start value fixes the type of the sum; a plain 0 would make it accumulate in an int.
  const std::int64_t used = std::accumulate(
      usage->AppUseLs.begin(), usage->AppUseLs.end(), std::int64_t{0},
      [](std::int64_t sum, const AppSpaceUsageItem& app) { return sum + app.Size; });
  // With a total of 100 and 70 used, a file of 30 leaves 0 and passes, while one of 31 leaves -1
  // and fails.
  if (usage->TotalSz - file->size - used < 0) return Fail(ErrNoSpace);
  return {};
}

Status FileStorage::DoUpload(const std::string& binPath, const std::string& path) {
  if (sess_.IsExpired()) return Fail(ErrLoginExpired);
  auto file = Md5SumAndSize(path, true);
  if (!file) {
    KLOG_ERROR("md5sumAndsize error:[{}]", file.error().Text());
    return Fail(file.error());
  }
  auto token = sess_.Token();
  if (!token) return Fail(token.error());
  // The local path doubles as the object's key, so later calls reach this file by that path. The
  // MD5 sent here is the same value PutObject gets below.
  auto acl = FetchACLFromSvc(Server(), *token, binPath, path, "put", file->md5);
  if (!acl) {
    KLOG_ERROR("upload get acl error:[{}]", acl.error().Text());
    return Fail(acl.error());
  }
  if (acl->Uss != kUssAliOSS) return Fail(fmt::format("not supported storage type:[{}]", acl->Uss));
  auto bucket = GetBucket(acl->SignURL);
  if (!bucket) return Fail(bucket.error());
  return bucket->PutObject(acl->SignURL, path, file->md5);
}

Result<std::string> FileStorage::DoDownload(const std::string& binPath, const std::string& key) {
  if (sess_.IsExpired()) return Fail(ErrLoginExpired);
  auto token = sess_.Token();
  if (!token) return Fail(token.error());
  auto acl = FetchACLFromSvc(Server(), *token, binPath, key, "get", "");
  if (!acl) {
    KLOG_ERROR("download get acl error:[{}]", acl.error().Text());
    return Fail(acl.error());
  }
  if (acl->Uss != kUssAliOSS) return Fail(fmt::format("not supported storage type:[{}]", acl->Uss));
  auto bucket = GetBucket(acl->SignURL);
  if (!bucket) return Fail(bucket.error());
  const std::string cacheDir = CacheDir();
  // Has to come before anything is written: unless the directory is a real one owned by the
  // effective user, the download is refused.
  if (auto ready = EnsureCacheDir(cacheDir, ::geteuid()); !ready) {
    KLOG_ERROR("cache directory error:[{}]", ready.error().Text());
    return Fail(ErrFileOpt);
  }
  // The OpenID level keeps the files of different accounts apart when one system user logs in with
  // several.
  const std::string temp = TempPath(cacheDir, sess_.Snapshot().OpenID, binPath, key, NowNanos());
  if (auto got = bucket->GetObject(acl->SignURL, temp); !got) {
    KLOG_ERROR("ali get object error:[{}]", got.error().Text());
    return Fail(got.error());
  }
  return temp;
}

Reply<std::vector<std::uint8_t>> FileStorage::Upload(const dbus::Sender& caller,
                                                     const std::string& path) {
  auto item = CheckCaller(caller, "upload", true);
  // CheckCaller's error is already a D-Bus error, so it is passed on without Numbered.
  if (!item) return std::unexpected(item.error());
  // Space is checked before the digest and the transfer, so a file that cannot fit costs neither.
  if (auto st = CheckSpace(path); !st) return Numbered(st.error());
  if (auto st = DoUpload(item->BinPath, path); !st) {
    KLOG_ERROR("upload called error:[{}]", st.error().Text());
    return Numbered(st.error());
  }
  auto token = sess_.Token();
  if (!token) return Numbered(token.error());
  // Recorded only after the object has been put, so a failed transfer leaves no new metadata. The
  // sync time comes last for the same reason.
  auto meta = NoteMetaData(Server(), *token, item->BinPath, path);
  if (!meta) {
    KLOG_ERROR("upload note metadata error:[{}]", meta.error().Text());
    return Numbered(meta.error());
  }
  QueueSyncTime();
  return RespDataModel(nlohmann::ordered_json(*meta));
}

Reply<std::string> FileStorage::Download(const dbus::Sender& caller, const std::string& key,
                                         const std::string& destination) {
  auto item = CheckCaller(caller, "download", true);
  if (!item) return std::unexpected(item.error());
  auto temp = DoDownload(item->BinPath, key);
  if (!temp) {
    KLOG_ERROR("download called error:[{}]", temp.error().Text());
    return Numbered(temp.error());
  }
  // Gives `destination` when the move worked and the cache path otherwise, so the caller has to
  // use the returned path, not the one it asked for.
  return CheckMetadata(*temp, destination);
}

Reply<std::string> FileStorage::Delete(const dbus::Sender& caller, const std::string& key) {
  auto item = CheckCaller(caller, "delete", false);
  if (!item) return std::unexpected(item.error());
  auto token = sess_.Token();
  if (!token) return Numbered(token.error());
  auto answer = DeleteMetaData(Server(), *token, item->BinPath, key);
  if (!answer) return Numbered(answer.error());
  // Reached only when the server's answer was accepted; Metadata changes nothing and therefore
  // queues no sync time.
  QueueSyncTime();
  KLOG_DEBUG("key:[{}], get key:[{}]", key, *answer);
  return *answer;
}

Reply<std::vector<std::uint8_t>> FileStorage::Metadata(const dbus::Sender& caller,
                                                       const std::string& key) {
  auto item = CheckCaller(caller, "metadata", false);
  if (!item) return std::unexpected(item.error());
  auto token = sess_.Token();
  if (!token) return Numbered(token.error());
  auto meta = GetMetadata(Server(), *token, item->BinPath, key);
  if (!meta) {
    KLOG_ERROR("metadata called error:[{}]", meta.error().Text());
    return Numbered(meta.error());
  }
  // The answer passes through MetaData, so only its known members are sent on, whereas Upload
  // forwards the server's object whole.
  return RespDataModel(meta->ToJson());
}

// Acts on the whole account rather than one application, so there is no white-list item or switch
// to consult. No sync time is queued here.
Status FileStorage::Empty() {
  auto token = sess_.Token();
  if (!token) {
    KLOG_ERROR("get token fail err={}", token.error().Text());
    return Fail(token.error());
  }
  return EmptyYunStorage(Server(), *token);
}

}  // namespace korvel::axcloud
