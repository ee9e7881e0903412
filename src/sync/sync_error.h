// The outcome codes of settings synchronisation, as the sync service's State shows them, and the
// error a pass or a module ends with.
#pragma once

#include <string>

namespace korvel::sync {

enum StateType : int {
  kStateIdle = 0,
  kStateSynchronizing = 100,
  kStateSynchronized = 200,
  kErrCloudOpen = 1004,     // the cloud store could not be opened; ends the pass
  kErrIndexUpload = 1005,   // the new index could not be uploaded; ends the pass
  kErrModuleUpload = 1008,  // the module's document could not be uploaded
  kErrCloudRead = 1009,     // the module's cloud document (or wallpaper files) could not be read
  kErrWriteBack = 1010,     // the owner's Set or the local cache failed
  kErrOwnerRead = 1011,     // the owner's Get failed
  kErrInvalidJSON = 1012,   // a local or cloud document is not the module's record
};

struct SyncError {
  int Code = 0;
  std::string Module;
  std::string Message;

  // {"code":..,"module":..,"message":..}, all three always present.
  std::string Json() const;
  bool operator==(const SyncError&) const = default;
};

}  // namespace korvel::sync
