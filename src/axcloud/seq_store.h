// The sequence store: per account (by OpenID), the number of the last server message handled, kept
// in one keyring item so that a message is acted on once, across restarts and logouts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvel::axcloud {

inline constexpr std::string_view kSeqIDService = "axcloud_seqid";
inline constexpr std::string_view kSeqIDUser = "korvelid-sync-daemon";

// The stored number for `openId`; 0 when nothing is stored for it.
Result<std::int64_t> SeqID(const std::string& openId);

// Stores `seqId` for `openId`, keeping the numbers of the other accounts.
Status SeqIDSave(const std::string& openId, std::int64_t seqId);

}  // namespace korvel::axcloud
