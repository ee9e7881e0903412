// The sync engine: one pass over the registered settings modules. For each enabled module it
// compares this machine's document (from its settings owner), the one last synchronised here
// (the local cache in the keyring) and the one the cloud index names, then applies the cloud
// document, merges and uploads, or does nothing; a pass that uploaded anything ends with a new
// cloud index. Passes run on the sync schedule's thread, one at a time; registration and the
// switch operations may come from any thread meanwhile. Owner and store calls are made without
// holding the engine's locks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dbus/connection.h"
#include "keyring/keyring.h"
#include "sync/local_cache.h"
#include "sync/module.h"
#include "sync/module_index.h"
#include "sync/modules/background.h"
#include "sync/storage/cloud_storage.h"
#include "sync/switcher.h"
#include "sync/sync_error.h"

namespace korvel::sync {

inline constexpr std::string_view kConfigInterface = "com.korvel.sync.Config";

// Where a settings owner registered: its unique bus name and object path.
struct ModuleBusInfo {
  std::string ServiceName;
  std::string Path;
};

class Manager {
 public:
  // A settings owner that does not answer Get or Set within this ends only its module's turn.
  static constexpr std::chrono::milliseconds kOwnerCallTimeout{15000};

  struct Options {
    std::string hwID;
    storage::TokenSource token;
    // The session bus connection the owners are called on.
    dbus::Connection bus;
    // The home directory of the switch files (HOME at start).
    std::string home;
    // The signed-in user's id; 0 when nobody is.
    std::function<std::int64_t()> userID;
    std::chrono::milliseconds ownerCallTimeout = kOwnerCallTimeout;
    // Where a pass finds the account's store, and the keyring its caches and restore points
    // are kept in.
    std::function<Result<std::shared_ptr<storage::CloudStorage>>(
        const storage::TokenSource& token, const std::string& hwID, const std::string& account)>
        connect = storage::CloudConnect;
    keyring::Access keyring{};
  };

  // Loads the current user's switch file; never fails.
  explicit Manager(Options options);

  // Adds a supported module to the pass (once; the first registration keeps its place) and keeps
  // the owner's address, replacing an earlier one. An unsupported name is logged and adds no
  // module. Always succeeds.
  Status Register(const std::string& name, ModuleBusInfo info);
  // Rereads the current user's switch file.
  void LoadSwitcher();
  // Sets a switch and, in the same step, writes the file when the value changed; answers whether
  // it changed.
  Result<bool> SwitcherSet(const std::string& name, bool enabled);
  bool SwitcherGet(const std::string& name) const;
  Result<std::string> SwitcherDump() const;

  // How long a restore waits for a running pass to end before it gives up.
  static constexpr std::chrono::seconds kRestoreWait{20};

  // Writes the module's restore point back through its owner's Set, keeping the document it
  // replaces as the new restore point first. Restores and passes take turns: a restore waits up
  // to kRestoreWait for a running pass and fails, changing nothing, when the pass goes on longer.
  // Fails when the module has no restore point, or no owner to write to (also while its switch
  // is off).
  Status RestoreModule(const std::string& name);

  // What a pass did with one module. `outcome`: the case taken ("A", "B1", "B2", "C", "D1",
  // "D2"), "disabled", "no owner" or "error"; a case with an error did not finish (its upload
  // not named by the index, or not written back). `version`: the cloud version uploaded or
  // applied. The byte counts are those of the documents moved.
  struct ModuleReport {
    std::string name{};
    std::string outcome{};
    std::optional<SyncError> error{};
    std::string version{};
    std::int64_t bytesSent = 0;
    std::int64_t bytesReceived = 0;
  };
  struct PassOutcome {
    bool ran = false;
    std::optional<SyncError> error;
    std::vector<ModuleReport> modules{};
    // Something of this pass is not written back yet (an upload no index names, an owner that
    // changed during the pass): another pass should run as soon as the minimum gap allows.
    bool again = false;
  };
  // One pass. Not ran (and no error) while the master switch is off. Errors 1004 and 1005 end it,
  // as do an index that cannot be read (1009) or is not the index (1012), before any module, and
  // a change of the signed-in account during the pass (1004: the pass's store is the previous
  // account's).
  PassOutcome Sync();

 private:
  // What a module uploaded: the new cloud version and what it was made from, the bytes sent,
  // and the document that the owner and the local cache take once the index names that version
  // (the owner's document of the module's turn, `previous`, becoming the restore point).
  struct Upload {
    std::string version;
    Ancestry ancestry;
    std::string sent;
    std::string document;
    std::string previous;
  };
  // What one pass works with: its account, its store, the index it started from.
  struct Pass {
    std::int64_t userID = 0;
    storage::CloudStorage& store;
    const ModuleIndex& index;
    bool again = false;
  };
  // One module of `pass`: its upload, if it made one. Until the index names an upload, neither
  // the owner nor the local cache hears of it: a cache naming a version the index lacks would
  // take the next pass for "nothing changed here" and the upload would never be named.
  std::expected<std::optional<Upload>, SyncError> SyncModule(Pass& pass, const Module& prototype,
                                                             ModuleReport& report);
  // The newest index of `store` and its version, empty when it has none: 1009 when it cannot be
  // read (also when the version the listing names cannot), 1012 when it is not the index.
  struct IndexRead {
    ModuleIndex index;
    std::string version;
  };
  std::expected<IndexRead, SyncError> ReadIndex(storage::CloudStorage& store);
  // Whether the session still has the pass's account.
  bool SameAccount(const Pass& pass) const;
  std::shared_ptr<Switcher> CurrentSwitcher() const;
  std::string SwitchFile() const;
  std::optional<ModuleBusInfo> Owner(const std::string& name) const;
  // The owner's document; nullopt when the module is off, has no owner or sent nothing.
  Result<std::optional<std::string>> GetModuleData(const std::string& name);
  Status SetModuleData(const std::string& name, const std::string& document);
  // The wallpaper file step against the pass's `store`, for "background" without a slide show
  // only: fetches the pictures `document` names that are missing here and, with `upload`,
  // uploads its pictures but those the cloud's document (`inCloud`) has already
  // (WallpaperFiles::Upload).
  Status HandleBackgroundFiles(storage::CloudStorage& store, Module& document, bool upload,
                               const std::set<std::string>& localPaths,
                               const std::vector<modules::File>& inCloud);
  // Writes `document` (cloud version `cache.version`) back to the owner and keeps `cache` as the
  // module's local cache, unless the owner's document is no longer `previous` (what it had at
  // the module's turn) or the module went off: then nothing is written to the owner, and the
  // cache only where `keepOnChange` (a base that makes the next pass merge the change); answers
  // whether the owner took the document. What the owner held becomes the restore point first
  // when it differs from `document`; when it cannot be kept, nothing is written.
  Result<bool> WriteBack(Pass& pass, const Module& prototype, const std::string& document,
                         const std::string& previous, const LocalCache& cache,
                         const std::optional<LocalCache>& keepOnChange);

  Options options_;
  // A pass and a restore take turns, so that neither writes over the other.
  std::mutex turnMutex_;
  std::condition_variable turnFree_;
  bool turnTaken_ = false;
  // The turn of a pass or a restore, given back when it goes out of scope.
  class Turn {
   public:
    explicit Turn(Manager& manager) : manager_(manager) {}
    ~Turn();
    // Waits for the turn, at most `wait` when given; false when it did not come.
    bool Take(std::optional<std::chrono::milliseconds> wait);

   private:
    Manager& manager_;
    bool taken_ = false;
  };
  // Held across a reload of the switch file and across every change with its write, so that a
  // change is never made to a record that a reload then replaces.
  std::mutex switchChangeMutex_;
  mutable std::mutex switcherMutex_;
  std::shared_ptr<Switcher> switcher_;
  mutable std::shared_mutex itemBusLocker_;
  std::map<std::string, ModuleBusInfo> itemBusSet_;
  mutable std::shared_mutex itemsLocker_;
  DataIFCList items_;
};

}  // namespace korvel::sync
