#include "sync/sync_error.h"

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace korvel::sync {

std::string SyncError::Json() const {
  nlohmann::ordered_json json = {
      {"code", Code}, {"module", ValidUtf8(Module)}, {"message", ValidUtf8(Message)}};
  return json.dump();
}

}  // namespace korvel::sync
