#include "sync/manager.h"

#include <fmt/format.h>

#include <ctime>
#include <vector>

#include "common/log.h"
#include "keyring/keyring.h"
#include "sync/local_cache.h"
#include "sync/module_index.h"
#include "sync/modules/background.h"
#include "sync/modules/network.h"
#include "sync/modules/wallpaper_files.h"
#include "sync/restore_point.h"
#include "sync/storage/storage.h"

namespace korvel::sync {

namespace {

constexpr const char* kIndexKey = "index";
constexpr const char* kMasterSwitch = "enabled";

bool Supported(const std::string& name) {
  return std::find(kModuleNames.begin(), kModuleNames.end(), name) != kModuleNames.end();
}

SyncError ModuleError(int code, const std::string& module, const Error& error) {
  return SyncError{code, module, error.Text()};
}

// Case D1: a cloud document met without a cache on this machine takes over the network
// connections it lacks. False for every other module.
bool TakeMissingConnections(Module& cloud, const Module& local) {
  auto* cloudNetwork = dynamic_cast<modules::NetworkModule*>(&cloud);
  const auto* localNetwork = dynamic_cast<const modules::NetworkModule*>(&local);
  if (cloudNetwork == nullptr || localNetwork == nullptr) return false;
  return modules::AddMissingConnections(cloudNetwork->record, localNetwork->record);
}

}  // namespace

Manager::Manager(Options options) : options_(std::move(options)) { LoadSwitcher(); }

std::string Manager::SwitchFile() const {
  return SwitcherPath(options_.home, options_.userID ? options_.userID() : 0);
}

void Manager::LoadSwitcher() {
  auto loaded = NewSwitcher(SwitchFile());
  if (loaded.decodeError) {
    KLOG_DEBUG("switch file taken in part: {}", loaded.decodeError->Text());
  }
  std::lock_guard lock(switcherMutex_);
  switcher_ = std::move(loaded.switcher);
}

std::shared_ptr<Switcher> Manager::CurrentSwitcher() const {
  std::lock_guard lock(switcherMutex_);
  return switcher_;
}

Result<bool> Manager::SwitcherSet(const std::string& name, bool enabled) {
  // The record writes to the file of the account it was read for, whoever is logged in now.
  return CurrentSwitcher()->Enable(name, enabled);
}

bool Manager::SwitcherGet(const std::string& name) const {
  return CurrentSwitcher()->IsEnabled(name);
}

Result<std::string> Manager::SwitcherDump() const { return CurrentSwitcher()->Bytes(); }

Status Manager::Register(const std::string& name, ModuleBusInfo info) {
  if (!Supported(name)) {
    KLOG_WARN("Unspported module: {}", name);
  } else if (auto prototype = NewModule(name)) {
    std::unique_lock lock(itemsLocker_);
    items_.Append(name, std::shared_ptr<const Module>(std::move(prototype)));
  }
  std::unique_lock lock(itemBusLocker_);
  itemBusSet_[name] = std::move(info);
  return {};
}

std::optional<ModuleBusInfo> Manager::Owner(const std::string& name) const {
  std::shared_lock lock(itemBusLocker_);
  const auto it = itemBusSet_.find(name);
  if (it == itemBusSet_.end()) return std::nullopt;
  return it->second;
}

Result<std::optional<std::string>> Manager::GetModuleData(const std::string& name) {
  if (!CurrentSwitcher()->IsEnabled(name)) {
    KLOG_DEBUG("[Modules] the module has been disabled: {}", name);
    return std::optional<std::string>();
  }
  const auto owner = Owner(name);
  if (!owner) {
    KLOG_DEBUG("[Modules] the module no bus info register: {}", name);
    return std::optional<std::string>();
  }
  auto reply = options_.bus.Call({owner->ServiceName, owner->Path, std::string(kConfigInterface)},
                                 "Get", dbus::Variant(), "(ay)", options_.ownerCallTimeout);
  if (!reply) return Fail(reply.error());
  GVariant* bytes = g_variant_get_child_value(reply->get(), 0);
  gsize length = 0;
  const void* data = g_variant_get_fixed_array(bytes, &length, 1);
  std::string document(static_cast<const char*>(data), length);
  g_variant_unref(bytes);
  if (document.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(document));
}

Status Manager::SetModuleData(const std::string& name, const std::string& document) {
  const auto owner = Owner(name);
  if (!owner) {
    KLOG_DEBUG("[Modules] no owner to set for: {}", name);
    return {};
  }
  GVariant* bytes =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, document.data(), document.size(), 1);
  auto reply = options_.bus.Call({owner->ServiceName, owner->Path, std::string(kConfigInterface)},
                                 "Set", dbus::Variant(g_variant_new_tuple(&bytes, 1)), "()",
                                 options_.ownerCallTimeout);
  if (!reply) return Fail(reply.error());
  return {};
}

Status Manager::HandleBackgroundFiles(storage::CloudStorage& store, Module& document, bool upload,
                                      const std::set<std::string>& localPaths,
                                      const std::vector<modules::File>& inCloud) {
  auto* background = dynamic_cast<modules::BackgroundModule*>(&document);
  if (background == nullptr || !background->record.SlideShow.empty()) return {};
  // The pass's store: the pictures go where the document goes, whoever logs in meanwhile.
  modules::WallpaperFiles files(store, options_.home);
  if (auto fetched = files.Download(background->record); !fetched) return fetched;
  // Every record now names a picture present here.
  background->fetchedURIs = modules::PictureURIs(background->record);
  if (!upload) return {};
  return files.Upload(background->record, localPaths, inCloud);
}

Status Manager::SetModuleAndSaveCache(const std::string& name, const std::string& document,
                                      const std::string& version, const std::string& previous) {
  const std::int64_t userID = options_.userID ? options_.userID() : 0;
  // Without a restore point the owner's document would be gone for good: no write-back then.
  if (document != previous) {
    if (auto kept = SaveRestorePoint(
            name, userID, {.document = previous, .time = std::time(nullptr)}, options_.keyring);
        !kept) {
      return Fail(kept.error().Wrap("restore point not kept"));
    }
  }
  if (auto set = SetModuleData(name, document); !set) return set;
  return SaveLocalCache(name, userID, {.version = version, .data = document}, options_.keyring);
}

Status Manager::RestoreModule(const std::string& name) {
  // A pass running beside the restore could write its document over the restored one.
  std::unique_lock pass(passMutex_, std::defer_lock);
  if (!pass.try_lock_for(kRestoreWait)) {
    return Fail("a settings pass is running; ask again when it has ended");
  }
  const std::int64_t userID = options_.userID ? options_.userID() : 0;
  auto point = LoadRestorePoint(name, userID, options_.keyring);
  if (!point) {
    if (point.error().Is(keyring::ErrSecretNotFound())) {
      return Fail("no restore point for the module " + name);
    }
    return Fail(point.error());
  }
  auto current = GetModuleData(name);
  if (!current) return Fail(current.error());
  if (!*current) return Fail("the module " + name + " is off or has no owner");
  if (auto set = SetModuleData(name, point->document); !set) return set;
  if (auto kept = SaveRestorePoint(
          name, userID, {.document = **current, .time = std::time(nullptr)}, options_.keyring);
      !kept) {
    KLOG_WARN("restore point of {} not kept: {}", name, kept.error().Text());
  }
  KLOG_INFO("module {} restored to its document of {}", name, point->time);
  return {};
}

std::expected<std::optional<Manager::Upload>, SyncError> Manager::SyncModule(
    storage::CloudStorage& store, const Module& prototype, const std::string& indexVersion,
    ModuleReport* report) {
  const std::string name = prototype.Name();
  ModuleReport unused;
  ModuleReport& done = report != nullptr ? *report : unused;
  done.name = name;
  // This machine's document.
  auto localBytes = GetModuleData(name);
  if (!localBytes) return std::unexpected(ModuleError(kErrOwnerRead, name, localBytes.error()));
  if (!*localBytes) {
    KLOG_DEBUG("not get current data: disabled or no register for {}", name);
    done.outcome = "no owner";
    return std::nullopt;
  }
  auto local = prototype.Model();
  if (auto decoded = local->Decode(**localBytes); !decoded) {
    return std::unexpected(ModuleError(kErrInvalidJSON, name, decoded.error()));
  }
  auto* localBackground = dynamic_cast<modules::BackgroundModule*>(local.get());
  if (localBackground != nullptr) localBackground->Parse();
  // The pictures this machine's document names: the only ones a pass may upload.
  const std::set<std::string> localPaths = localBackground != nullptr
                                               ? modules::PicturePaths(localBackground->record)
                                               : std::set<std::string>();

  // The cloud's, when the index names one.
  std::unique_ptr<Module> cloud;
  if (!indexVersion.empty()) {
    auto got = store.Get(name, storage::GetOptions{.Version = indexVersion});
    if (!got && !storage::IsStoreNotFound(got.error())) {
      return std::unexpected(ModuleError(kErrCloudRead, name, got.error()));
    }
    if (got) done.bytesReceived += static_cast<std::int64_t>(got->Content.size());
    if (got && !got->Content.empty()) {
      cloud = prototype.Model();
      if (auto decoded = cloud->Decode(got->Content); !decoded) {
        return std::unexpected(ModuleError(kErrInvalidJSON, name, decoded.error()));
      }
    }
  }

  // The one last synchronised here.
  const std::int64_t userID = options_.userID ? options_.userID() : 0;
  // A keyring that fails is not a keyring without a cache: taken as none, the cloud's document
  // would be written over this machine's edits (case D2).
  auto loaded = LoadLocalCache(name, userID, options_.keyring);
  if (!loaded) {
    KLOG_ERROR("[Sync Module] local cache not read. name:{},err={}", name, loaded.error().Text());
    return std::unexpected(ModuleError(kErrWriteBack, name, loaded.error()));
  }
  std::unique_ptr<Module> cache;
  std::string cacheVersion;
  if (*loaded && !(*loaded)->data.empty()) {
    cache = prototype.Model();
    if (cache->Decode((*loaded)->data)) {
      cacheVersion = (*loaded)->version;
    } else {
      cache.reset();
    }
  }

  const auto upload = [&](const std::string& document) -> std::expected<std::string, SyncError> {
    auto version = store.Set(name, document, {.NewVersion = true});
    if (!version) {
      KLOG_ERROR("[Sync Module] upload module failed. name:{},err={}", name,
                 version.error().Text());
      return std::unexpected(ModuleError(kErrModuleUpload, name, version.error()));
    }
    done.bytesSent += static_cast<std::int64_t>(document.size());
    done.version = *version;
    return *version;
  };
  // The cloud's pictures, before a merge changes its document.
  const std::vector<modules::File> cloudPictures =
      cloud && localBackground != nullptr
          ? modules::FileRecords(dynamic_cast<const modules::BackgroundModule&>(*cloud).record)
          : std::vector<modules::File>();
  const auto fileStep = [&](Module& document, bool upload) -> std::optional<SyncError> {
    if (auto done = HandleBackgroundFiles(store, document, upload, localPaths, cloudPictures);
        !done) {
      KLOG_ERROR("[Sync Module] wallpaper files failed. name:{},err={}", name, done.error().Text());
      return ModuleError(kErrCloudRead, name, done.error());
    }
    return std::nullopt;
  };
  const auto applyCloud = [&]() -> std::expected<std::optional<Upload>, SyncError> {
    if (auto failed = fileStep(*cloud, false)) return std::unexpected(*failed);
    const std::string document = cloud->GenCache(*local)->Encode();
    if (auto kept = SetModuleAndSaveCache(name, document, indexVersion, **localBytes); !kept) {
      return std::unexpected(ModuleError(kErrWriteBack, name, kept.error()));
    }
    done.version = indexVersion;
    return std::nullopt;
  };

  if (!cloud) {  // A
    done.outcome = "A";
    if (auto failed = fileStep(*local, true)) return std::unexpected(*failed);
    // The owner's bytes as they came, or for wallpapers the document after the file step.
    const std::string document = localBackground != nullptr ? local->Encode() : **localBytes;
    auto version = upload(document);
    if (!version) return std::unexpected(version.error());
    return Upload{*version, document, **localBytes};
  }
  if (cache) {
    if (local->Equal(*cache)) {
      if (indexVersion > cacheVersion) {  // B1
        done.outcome = "B1";
        return applyCloud();
      }
      done.outcome = "B2";
      KLOG_DEBUG("module {}: the local version {} is not older than the cloud version {}", name,
                 cacheVersion, indexVersion);
      return std::nullopt;  // B2
    }
    done.outcome = "C";
    cloud->Merge(*local, *cache);
    if (auto failed = fileStep(*cloud, true)) return std::unexpected(*failed);
    const std::string merged = cloud->Encode();
    auto version = upload(merged);
    if (!version) return std::unexpected(version.error());
    return Upload{*version, cloud->GenCache(*local)->Encode(), **localBytes};
  }
  if (TakeMissingConnections(*cloud, *local)) {
    done.outcome = "D1";
    KLOG_INFO("network connections changed, upload and set");
    const std::string taken = cloud->Encode();
    auto version = upload(taken);
    if (!version) return std::unexpected(version.error());
    return Upload{*version, cloud->GenCache(*local)->Encode(), **localBytes};
  }
  done.outcome = "D2";
  return applyCloud();
}

std::expected<ModuleIndex, SyncError> Manager::ReadIndex(storage::CloudStorage& store) {
  // Only a store without an index, or an empty one, is a first synchronisation. An index that
  // cannot be read must not be taken as empty: every module would then upload over the cloud's
  // document without a merge, and the new index would lose the versions of other machines.
  auto got = store.GetLatest(kIndexKey);
  if (!got) {
    if (storage::IsStoreNotFound(got.error())) return ModuleIndex();
    KLOG_ERROR("cloud index not read: {}", got.error().Text());
    return std::unexpected(SyncError{kErrCloudRead, kIndexKey, got.error().Text()});
  }
  auto decoded = ModuleIndex::Decode(got->Content);
  if (!decoded) {
    KLOG_ERROR("cloud index unreadable: {}", decoded.error().Text());
    return std::unexpected(SyncError{kErrInvalidJSON, kIndexKey, decoded.error().Text()});
  }
  return std::move(*decoded);
}

Manager::PassOutcome Manager::Sync() {
  std::lock_guard pass(passMutex_);
  if (!CurrentSwitcher()->IsEnabled(kMasterSwitch)) {
    KLOG_WARN("[Modules] sync has been disabled");
    return {false, std::nullopt, {}};
  }
  const std::int64_t userID = options_.userID ? options_.userID() : 0;
  auto store = options_.connect(options_.token, options_.hwID, std::to_string(userID));
  if (!store) {
    KLOG_WARN("[Modules] Failed to connect cloud: {}", store.error().Text());
    return {false, SyncError{kErrCloudOpen, "", store.error().Text()}, {}};
  }
  auto read = ReadIndex(**store);
  if (!read) return {false, read.error(), {}};
  ModuleIndex index = std::move(*read);

  std::vector<std::shared_ptr<const Module>> modules;
  {
    std::shared_lock lock(itemsLocker_);
    modules = items_.Items();
  }
  std::vector<std::pair<std::size_t, Upload>> uploaded;  // by the module's report
  std::vector<ModuleReport> reports;
  const auto switcher = CurrentSwitcher();
  for (const auto& module : modules) {
    const std::string name = module->Name();
    ModuleReport& report = reports.emplace_back(ModuleReport{.name = name, .outcome = "disabled"});
    if (!switcher->IsEnabled(name)) {
      KLOG_DEBUG("The module({}) has been disabled", name);
      continue;
    }
    auto done = SyncModule(**store, *module, index.Get(name), &report);
    if (!done) {
      KLOG_ERROR("[Modules] [Sync] Failed: {}", done.error().Json());
      report.outcome = "error";
      report.error = done.error();
      continue;
    }
    if (*done) uploaded.emplace_back(reports.size() - 1, std::move(**done));
  }
  if (uploaded.empty()) {
    KLOG_INFO("[Modules] no changes");
    return {true, std::nullopt, std::move(reports)};
  }
  // Another machine may have written the index since this pass read it: the newest index is
  // the base, so that none of its versions is lost. An upload stands only where the newest
  // index still names the version this pass merged with; where another machine uploaded the
  // module meanwhile, this pass's document lacks that machine's changes, so it is not named nor
  // written back here, and the next pass merges the local edit with the other document.
  auto newest = ReadIndex(**store);
  if (!newest) {
    return {false, SyncError{kErrIndexUpload, kIndexKey, newest.error().Message},
            std::move(reports)};
  }
  std::erase_if(uploaded, [&](const auto& entry) {
    const auto& [at, upload] = entry;
    const std::string& name = reports[at].name;
    if (newest->Get(name) != index.Get(name)) {
      KLOG_INFO("module {}: another machine uploaded it during the pass; merged next pass", name);
      return true;
    }
    newest->Update(name, upload.version);
    return false;
  });
  if (uploaded.empty()) return {true, std::nullopt, std::move(reports)};
  if (auto set = (*store)->Set(kIndexKey, newest->Bytes(), {.NewVersion = true}); !set) {
    KLOG_ERROR("cloudKeyIndex set fail err={}", set.error().Text());
    return {false, SyncError{kErrIndexUpload, kIndexKey, set.error().Text()}, std::move(reports)};
  }
  // Read back: an index another machine wrote at the same moment may have replaced this one.
  auto written = ReadIndex(**store);
  std::erase_if(uploaded, [&](const auto& entry) {
    const auto& [at, upload] = entry;
    ModuleReport& report = reports[at];
    if (written && written->Get(report.name) == upload.version) return false;
    if (!written) {
      report.outcome = "error";
      report.error = SyncError{kErrCloudRead, kIndexKey, written.error().Message};
    }
    return true;
  });
  // Named by the index now: the owners and the caches take the uploads; an owner whose document
  // changed since its turn keeps it, for the next pass to merge.
  for (const auto& [at, upload] : uploaded) {
    ModuleReport& report = reports[at];
    auto now = GetModuleData(report.name);
    if (!now) {
      report.outcome = "error";
      report.error = ModuleError(kErrOwnerRead, report.name, now.error());
      continue;
    }
    if (!*now || **now != upload.previous) {
      KLOG_INFO("module {} changed or went off during the pass; not written back", report.name);
      continue;
    }
    if (auto kept =
            SetModuleAndSaveCache(report.name, upload.document, upload.version, upload.previous);
        !kept) {
      KLOG_ERROR("[Sync Module] save module cache failed. name:{},err={}", report.name,
                 kept.error().Text());
      report.outcome = "error";
      report.error = ModuleError(kErrWriteBack, report.name, kept.error());
    }
  }
  return {true, std::nullopt, std::move(reports)};
}

}  // namespace korvel::sync
