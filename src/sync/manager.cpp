#include "sync/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "common/crypto.h"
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

// Whether two documents of a module hold the same settings: owners need not answer the same
// bytes twice. Texts that are no record of the module compare as bytes.
bool SameSettings(const Module& prototype, std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto first = prototype.Model();
  auto second = prototype.Model();
  if (!first->Decode(a) || !second->Decode(b)) return false;
  return first->Equal(*second);
}

// `ancestry` when it is that of `version`, else the version alone: what a document is known to
// be made from at least.
Ancestry Known(const std::string& version, const Ancestry& ancestry) {
  if (!ancestry.empty() && ancestry.front() == version) return ancestry;
  return {version};
}

const char* const kAccountChanged = "the signed-in account changed during the pass";

}  // namespace

Manager::Manager(Options options) : options_(std::move(options)) { LoadSwitcher(); }

std::string Manager::SwitchFile() const {
  return SwitcherPath(options_.home, options_.userID ? options_.userID() : 0);
}

void Manager::LoadSwitcher() {
  std::lock_guard change(switchChangeMutex_);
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
  std::lock_guard change(switchChangeMutex_);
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
  if (auto fetched = files.Download(background->record, localPaths); !fetched) return fetched;
  // Every record now names a picture present here.
  background->fetchedURIs = modules::PictureURIs(background->record);
  if (!upload) return {};
  return files.Upload(background->record, localPaths, inCloud);
}

bool Manager::Turn::Take(std::optional<std::chrono::milliseconds> wait) {
  std::unique_lock lock(manager_.turnMutex_);
  const auto free = [&] { return !manager_.turnTaken_; };
  if (!wait) {
    manager_.turnFree_.wait(lock, free);
  } else if (!manager_.turnFree_.wait_for(lock, *wait, free)) {
    return false;
  }
  manager_.turnTaken_ = taken_ = true;
  return true;
}

Manager::Turn::~Turn() {
  if (!taken_) return;
  std::lock_guard lock(manager_.turnMutex_);
  manager_.turnTaken_ = false;
  manager_.turnFree_.notify_all();
}

bool Manager::SameAccount(const Pass& pass) const {
  return (options_.userID ? options_.userID() : 0) == pass.userID;
}

Result<bool> Manager::WriteBack(Pass& pass, const Module& prototype, const std::string& document,
                                const std::string& previous, const LocalCache& cache,
                                const std::optional<LocalCache>& keepOnChange) {
  const std::string name = prototype.Name();
  if (!SameAccount(pass)) return Fail(kAccountChanged);
  // Without a restore point the owner's document would be gone for good: none kept, nothing
  // written. It is kept before the owner is read again, so that nothing but that read stands
  // between the check and the write; when the owner changed meanwhile, the point it replaced
  // goes back, since no write-back followed.
  const bool replaces = !SameSettings(prototype, document, previous);
  std::optional<RestorePoint> older;
  if (replaces) {
    auto loaded = LoadRestorePoint(name, pass.userID, options_.keyring);
    if (loaded) {
      older = std::move(*loaded);
    } else if (!loaded.error().Is(keyring::ErrSecretNotFound())) {
      return Fail(loaded.error().Wrap("restore point not read"));
    }
    if (auto kept =
            SaveRestorePoint(name, pass.userID, {.document = previous, .time = std::time(nullptr)},
                             options_.keyring);
        !kept) {
      return Fail(kept.error().Wrap("restore point not kept"));
    }
  }
  const auto putBack = [&] {
    if (!older) return;
    if (auto back = SaveRestorePoint(name, pass.userID, *older, options_.keyring); !back) {
      KLOG_WARN("restore point of {} not put back: {}", name, back.error().Text());
    }
  };
  // The user may have changed the settings since the module's turn (for wallpapers, while the
  // pictures came down): writing now would put the cloud's document over that change.
  auto now = GetModuleData(name);
  if (!now) {
    putBack();
    return Fail(now.error().Wrap("owner read again"));
  }
  if (!*now || !SameSettings(prototype, **now, previous)) {
    KLOG_INFO("module {} changed or went off during the pass; not written back", name);
    putBack();
    if (keepOnChange) {
      if (auto kept = SaveLocalCache(name, pass.userID, *keepOnChange, options_.keyring); !kept) {
        return Fail(kept.error());
      }
    }
    return false;
  }
  if (replaces) {
    if (auto set = SetModuleData(name, document); !set) return Fail(set.error());
  }
  if (auto saved = SaveLocalCache(name, pass.userID, cache, options_.keyring); !saved) {
    return Fail(saved.error());
  }
  return true;
}

Status Manager::RestoreModule(const std::string& name) {
  // A pass running beside the restore could write its document over the restored one.
  Turn turn(*this);
  if (!turn.Take(kRestoreWait)) {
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
  // What the restore replaces is kept before it is replaced; should the owner refuse, the point
  // goes back to what it was.
  if (auto kept = SaveRestorePoint(
          name, userID, {.document = **current, .time = std::time(nullptr)}, options_.keyring);
      !kept) {
    return Fail(kept.error().Wrap("restore point not kept"));
  }
  if (auto set = SetModuleData(name, point->document); !set) {
    if (auto back = SaveRestorePoint(name, userID, *point, options_.keyring); !back) {
      KLOG_ERROR("restore point of {} not put back: {}", name, back.error().Text());
    }
    return set;
  }
  KLOG_INFO("module {} restored to its document of {}", name, point->time);
  return {};
}

std::expected<std::optional<Manager::Upload>, SyncError> Manager::SyncModule(
    Pass& pass, const Module& prototype, ModuleReport& done) {
  const std::string name = prototype.Name();
  storage::CloudStorage& store = pass.store;
  const std::string indexVersion = pass.index.Get(name);
  const Ancestry indexAncestry = Known(indexVersion, pass.index.AncestryOf(name));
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
  if (localBackground != nullptr) {
    if (auto parsed = localBackground->Parse(); !parsed) {
      KLOG_ERROR("[Sync Module] wallpaper files failed. name:{},err={}", name,
                 parsed.error().Text());
      return std::unexpected(ModuleError(kErrCloudRead, name, parsed.error()));
    }
  }
  // The pictures this machine's document names: the only ones a pass may upload.
  const std::set<std::string> localPaths = localBackground != nullptr
                                               ? modules::PicturePaths(localBackground->record)
                                               : std::set<std::string>();
  const auto decode =
      [&](const std::string& content) -> std::expected<std::unique_ptr<Module>, SyncError> {
    auto document = prototype.Model();
    if (auto decoded = document->Decode(content); !decoded) {
      return std::unexpected(ModuleError(kErrInvalidJSON, name, decoded.error()));
    }
    return document;
  };
  const auto read = [&](const std::string& version) -> std::expected<std::string, SyncError> {
    // The index named this version: a store that cannot give it now is failing (or not yet
    // consistent), which is no reason to take the module for one without a cloud document.
    auto got = store.Get(name, storage::GetOptions{.Version = version});
    if (!got) return std::unexpected(ModuleError(kErrCloudRead, name, got.error()));
    done.bytesReceived += static_cast<std::int64_t>(got->Content.size());
    return std::move(got->Content);
  };

  // The cloud's, when the index names one.
  std::unique_ptr<Module> cloud;
  std::string cloudMD5;
  if (!indexVersion.empty()) {
    auto content = read(indexVersion);
    if (!content) return std::unexpected(content.error());
    cloudMD5 = Md5Hex(*content);
    if (!content->empty()) {
      auto decoded = decode(*content);
      if (!decoded) return std::unexpected(decoded.error());
      cloud = std::move(*decoded);
    }
  }

  // The one last synchronised here. A keyring that fails is not a keyring without a cache:
  // taken as none, the cloud's document would be written over this machine's edits (case D2).
  auto loaded = LoadLocalCache(name, pass.userID, options_.keyring);
  if (!loaded) {
    KLOG_ERROR("[Sync Module] local cache not read. name:{},err={}", name, loaded.error().Text());
    return std::unexpected(ModuleError(kErrWriteBack, name, loaded.error()));
  }
  std::unique_ptr<Module> cache;
  std::string cacheVersion;
  Ancestry cacheAncestry;
  bool cacheIsBase = false;
  std::string cacheMD5;
  if (*loaded && !(*loaded)->data.empty()) {
    cache = prototype.Model();
    if (cache->Decode((*loaded)->data)) {
      cacheVersion = (*loaded)->version;
      cacheAncestry = (*loaded)->ancestry;
      cacheIsBase = (*loaded)->localBase;
      cacheMD5 = (*loaded)->contentMD5;
    } else {
      cache.reset();
    }
  }

  const auto upload = [&](const std::string& document,
                          const Ancestry& also) -> std::expected<Upload, SyncError> {
    // A stamp not newer than the version it replaces would not order after it.
    auto version = store.Set(name, document, {.NewVersion = true, .NewerThan = indexVersion});
    if (!version) {
      KLOG_ERROR("[Sync Module] upload module failed. name:{},err={}", name,
                 version.error().Text());
      return std::unexpected(ModuleError(kErrModuleUpload, name, version.error()));
    }
    done.bytesSent += static_cast<std::int64_t>(document.size());
    done.version = *version;
    return Upload{
        .version = *version,
        .ancestry = Descendant(*version, indexVersion.empty() ? Ancestry() : indexAncestry, also),
        .sent = document,
        .document = document,
        .previous = **localBytes};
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
  // Writes the cloud's document back here; `keepOnChange` as WriteBack takes it.
  const auto applyCloud = [&](const std::optional<LocalCache>& keepOnChange)
      -> std::expected<std::optional<Upload>, SyncError> {
    if (auto failed = fileStep(*cloud, false)) return std::unexpected(*failed);
    const std::string document = cloud->GenCache(*local)->Encode();
    auto written = WriteBack(pass, prototype, document, **localBytes,
                             {.version = indexVersion,
                              .data = document,
                              .ancestry = indexAncestry,
                              .contentMD5 = cloudMD5},
                             keepOnChange);
    if (!written) return std::unexpected(ModuleError(kErrWriteBack, name, written.error()));
    done.version = indexVersion;
    if (!*written) {
      pass.again = true;
      done.error =
          SyncError{kErrWriteBack, name, "not written back: the settings changed during the pass"};
    }
    return std::nullopt;
  };

  if (!cloud) {  // A
    done.outcome = "A";
    if (auto failed = fileStep(*local, true)) return std::unexpected(*failed);
    // The owner's bytes as they came, or for wallpapers the document after the file step.
    const std::string document = localBackground != nullptr ? local->Encode() : **localBytes;
    auto made = upload(document, cache ? Known(cacheVersion, cacheAncestry) : Ancestry());
    if (!made) return std::unexpected(made.error());
    return std::move(*made);
  }
  if (cache) {
    Relation relation = Relate(cacheVersion, cacheAncestry, indexVersion, indexAncestry);
    if (relation.kinship == Kinship::kSame && !cacheMD5.empty() && cacheMD5 != cloudMD5) {
      // Two uploads given one stamp wrote one object, and the other machine's came last: the
      // cloud's document is another made from the version before this machine's.
      const Ancestry mine = Known(cacheVersion, cacheAncestry);
      KLOG_WARN("module {}: version {} holds another document than the one synchronised here", name,
                cacheVersion);
      relation = mine.size() > 1 ? Relation{Kinship::kForked, mine[1]} : Relation{};
    }
    const bool unchanged = local->Equal(*cache);
    // The document the changes made here are told by: what this machine last synchronised,
    // unless the cloud's is not made from it.
    std::unique_ptr<Module> base;
    switch (relation.kinship) {
      case Kinship::kSame:
      case Kinship::kCloudNewer:
        if (unchanged) {
          // A base the owner never took: the cloud's document is still to be written back.
          if (relation.kinship == Kinship::kSame && !cacheIsBase) {
            done.outcome = "B2";
            return std::nullopt;
          }
          done.outcome = "B1";
          return applyCloud(std::nullopt);
        }
        break;
      case Kinship::kUnknown:
        // Nothing tells where the cloud's version came from: as before ancestry was kept.
        if (unchanged) {
          if (indexVersion > cacheVersion || cacheIsBase) {
            done.outcome = "B1";
            return applyCloud(std::nullopt);
          }
          done.outcome = "B2";
          KLOG_DEBUG("module {}: the local version {} is not older than the cloud version {}", name,
                     cacheVersion, indexVersion);
          return std::nullopt;
        }
        break;
      case Kinship::kCloudOlder:
        // Another machine's index write lost this machine's upload: what was synchronised here
        // is newer than the cloud's, all of it a change to publish again.
        KLOG_INFO("module {}: the index names {}, older than {} synchronised here", name,
                  indexVersion, cacheVersion);
        base = cloud->Clone();
        break;
      case Kinship::kForked: {
        // Two machines uploaded from the same version: what each changed is told against it.
        KLOG_INFO("module {}: {} and {} were both made from {}; merged against it", name,
                  cacheVersion, indexVersion, relation.base);
        auto content = read(relation.base);
        if (!content) return std::unexpected(content.error());
        auto decoded = decode(*content);
        if (!decoded) return std::unexpected(decoded.error());
        base = std::move(*decoded);
        break;
      }
    }
    if (!base) base = std::move(cache);
    const auto before = cloud->Clone();
    cloud->Merge(*local, *base);
    if (cloud->Equal(*before)) {
      // Every change made here is in the cloud's document already.
      done.outcome = "B1";
      return applyCloud(std::nullopt);
    }
    done.outcome = "C";
    if (auto failed = fileStep(*cloud, true)) return std::unexpected(*failed);
    auto made = upload(cloud->Encode(), Known(cacheVersion, cacheAncestry));
    if (!made) return std::unexpected(made.error());
    made->document = cloud->GenCache(*local)->Encode();
    return std::move(*made);
  }
  if (TakeMissingConnections(*cloud, *local)) {
    done.outcome = "D1";
    KLOG_INFO("network connections changed, upload and set");
    auto made = upload(cloud->Encode(), {});
    if (!made) return std::unexpected(made.error());
    made->document = cloud->GenCache(*local)->Encode();
    return std::move(*made);
  }
  done.outcome = "D2";
  // Changed during the pass: the next pass merges that change into the cloud's document, told
  // against what this machine had at its turn.
  return applyCloud(LocalCache{.version = indexVersion,
                               .data = **localBytes,
                               .ancestry = indexAncestry,
                               .localBase = true,
                               .contentMD5 = cloudMD5});
}

std::expected<Manager::IndexRead, SyncError> Manager::ReadIndex(storage::CloudStorage& store) {
  // Only a listing without any index is a first synchronisation. An index that cannot be read
  // must not be taken as empty: every module would then upload over the cloud's document without
  // a merge, and the new index would lose the versions of other machines.
  auto latest = store.Latest(kIndexKey);
  if (!latest) {
    if (storage::IsStoreNotFound(latest.error())) return IndexRead{};
    KLOG_ERROR("cloud index not read: {}", latest.error().Text());
    return std::unexpected(SyncError{kErrCloudRead, kIndexKey, latest.error().Text()});
  }
  auto got = store.Get(kIndexKey, storage::GetOptions{.Version = *latest});
  if (!got) {
    KLOG_ERROR("cloud index {} not read: {}", *latest, got.error().Text());
    return std::unexpected(SyncError{kErrCloudRead, kIndexKey, got.error().Text()});
  }
  auto decoded = ModuleIndex::Decode(got->Content);
  if (!decoded) {
    KLOG_ERROR("cloud index unreadable: {}", decoded.error().Text());
    return std::unexpected(SyncError{kErrInvalidJSON, kIndexKey, decoded.error().Text()});
  }
  return IndexRead{std::move(*decoded), *latest};
}

Manager::PassOutcome Manager::Sync() {
  Turn turn(*this);
  turn.Take(std::nullopt);
  if (!CurrentSwitcher()->IsEnabled(kMasterSwitch)) {
    KLOG_WARN("[Modules] sync has been disabled");
    return {false, std::nullopt, {}};
  }
  // One account for the whole pass: its caches, its store, its owners' write-backs.
  const std::int64_t userID = options_.userID ? options_.userID() : 0;
  auto store = options_.connect(options_.token, options_.hwID, std::to_string(userID));
  if (!store) {
    KLOG_WARN("[Modules] Failed to connect cloud: {}", store.error().Text());
    return {false, SyncError{kErrCloudOpen, "", store.error().Text()}, {}};
  }
  auto read = ReadIndex(**store);
  if (!read) return {false, read.error(), {}};
  Pass pass{.userID = userID, .store = **store, .index = read->index};
  PassOutcome outcome;
  const auto accountChanged = [&] {
    KLOG_WARN("[Modules] {}; pass ended", kAccountChanged);
    outcome.ran = false;
    outcome.error = SyncError{kErrCloudOpen, "", kAccountChanged};
    outcome.again = false;
    return std::move(outcome);
  };

  std::vector<std::shared_ptr<const Module>> modules;
  {
    std::shared_lock lock(itemsLocker_);
    modules = items_.Items();
  }
  struct Uploaded {
    std::size_t report;
    std::shared_ptr<const Module> module;
    Upload upload;
  };
  std::vector<Uploaded> uploaded;
  std::vector<ModuleReport>& reports = outcome.modules;
  const auto switcher = CurrentSwitcher();
  for (const auto& module : modules) {
    const std::string name = module->Name();
    ModuleReport& report = reports.emplace_back(ModuleReport{.name = name, .outcome = "disabled"});
    if (!switcher->IsEnabled(name)) {
      KLOG_DEBUG("The module({}) has been disabled", name);
      continue;
    }
    auto done = SyncModule(pass, *module, report);
    if (!SameAccount(pass)) return accountChanged();
    if (!done) {
      KLOG_ERROR("[Modules] [Sync] Failed: {}", done.error().Json());
      report.outcome = "error";
      report.error = done.error();
      continue;
    }
    if (*done) uploaded.push_back({reports.size() - 1, module, std::move(**done)});
  }
  outcome.ran = true;
  const auto unpublished = [&](const Uploaded& entry, SyncError error) {
    ModuleReport& report = reports[entry.report];
    KLOG_INFO("module {}: upload {} not written back: {}", report.name, entry.upload.version,
              error.Message);
    report.error = std::move(error);
    pass.again = true;
  };
  const auto finish = [&] {
    outcome.again = pass.again;
    return std::move(outcome);
  };
  if (uploaded.empty()) {
    KLOG_INFO("[Modules] no changes");
    return finish();
  }
  if (!SameAccount(pass)) return accountChanged();
  // Another machine may have written the index since this pass read it: the newest index is
  // the base, so that none of its versions is lost. An upload stands only where the newest
  // index still names the version this pass merged with; where another machine uploaded the
  // module meanwhile, this pass's document lacks that machine's changes, so it is not named nor
  // written back here, and the next pass merges the local edit with the other document.
  auto newest = ReadIndex(**store);
  if (!newest) {
    outcome.ran = false;
    outcome.error = SyncError{kErrIndexUpload, kIndexKey, newest.error().Message};
    return finish();
  }
  std::erase_if(uploaded, [&](const Uploaded& entry) {
    const std::string& name = reports[entry.report].name;
    if (newest->index.Get(name) != read->index.Get(name)) {
      unpublished(entry, SyncError{kErrModuleUpload, name,
                                   "another machine uploaded it during the pass; merged by the "
                                   "next pass"});
      return true;
    }
    newest->index.Update(name, entry.upload.version, entry.upload.ancestry);
    return false;
  });
  if (uploaded.empty()) return finish();
  if (auto set = (*store)->Set(kIndexKey, newest->index.Bytes(),
                               {.NewVersion = true, .NewerThan = newest->version});
      !set) {
    KLOG_ERROR("cloudKeyIndex set fail err={}", set.error().Text());
    outcome.ran = false;
    outcome.error = SyncError{kErrIndexUpload, kIndexKey, set.error().Text()};
    return finish();
  }
  // Read back: an index another machine wrote at the same moment may have replaced this one.
  auto written = ReadIndex(**store);
  std::erase_if(uploaded, [&](const Uploaded& entry) {
    const std::string& name = reports[entry.report].name;
    if (written && written->index.Get(name) == entry.upload.version) return false;
    unpublished(entry, written ? SyncError{kErrModuleUpload, name,
                                           "another machine's index replaced this pass's; "
                                           "merged by the next pass"}
                               : written.error());
    return true;
  });
  // Named by the index now: the owners and the caches take the uploads; an owner whose document
  // changed since its turn keeps it, and the next pass merges that change against what this
  // pass uploaded from.
  for (const Uploaded& entry : uploaded) {
    ModuleReport& report = reports[entry.report];
    const Upload& upload = entry.upload;
    if (!SameAccount(pass)) return accountChanged();
    // Two uploads given one stamp write one object: only the last writer's document is there.
    auto stored = (*store)->Get(report.name, storage::GetOptions{.Version = upload.version});
    if (!stored || stored->Content != upload.sent) {
      unpublished(entry, stored ? SyncError{kErrModuleUpload, report.name,
                                            "the version holds another upload's document; "
                                            "merged by the next pass"}
                                : ModuleError(kErrCloudRead, report.name, stored.error()));
      continue;
    }
    const std::string sentMD5 = Md5Hex(upload.sent);
    auto writtenBack = WriteBack(pass, *entry.module, upload.document, upload.previous,
                                 {.version = upload.version,
                                  .data = upload.document,
                                  .ancestry = upload.ancestry,
                                  .contentMD5 = sentMD5},
                                 LocalCache{.version = upload.version,
                                            .data = upload.previous,
                                            .ancestry = upload.ancestry,
                                            .localBase = true,
                                            .contentMD5 = sentMD5});
    if (!SameAccount(pass)) return accountChanged();
    if (!writtenBack) {
      KLOG_ERROR("[Sync Module] save module cache failed. name:{},err={}", report.name,
                 writtenBack.error().Text());
      report.outcome = "error";
      report.error = ModuleError(kErrWriteBack, report.name, writtenBack.error());
    } else if (!*writtenBack) {
      report.error = SyncError{kErrWriteBack, report.name,
                               "not written back: the settings changed during "
                               "the pass; merged by the next pass"};
      pass.again = true;
    }
  }
  return finish();
}

}  // namespace korvel::sync
