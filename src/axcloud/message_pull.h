// Server messages of the application cloud: the records the server sends, reading them, and the
// pull that hands each new message on (Daemon::PullMsg and the D-Bus method PullMessage are
// defined with them).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korvel::axcloud {

// content_type values.
inline constexpr std::uint8_t kUserContent = 1;
inline constexpr std::uint8_t kCloudContent = 2;
// optType of an account notice: the password was changed.
inline constexpr std::uint8_t kOptPasswordChanged = 1;

struct ClientMsg {
  std::string Version;         // version
  std::string Msgid;           // msgid: a decimal number in a string
  std::int64_t MsgType = 0;    // msg_type
  std::string ToUserID;        // to_uid: the recipient's OpenID
  std::string FromUserID;      // from_uid
  std::uint8_t ContentType{};  // content_type
  nlohmann::json ContentData;  // content: an object, read by content_type
};

struct MsgUserContent {
  std::string Version;
  std::uint8_t OptType{};
  std::string VordaID;
};

struct MsgCloudContent {
  std::string Version;
  std::uint8_t OptType{};
  std::string Appid;
  std::string FileName;
  std::string FileSign;
  std::string DeviceID;
};

// The server's answer: a JSON array of messages (null reads as none). A member of the wrong type
// fails the whole answer.
Result<std::vector<ClientMsg>> ParseClientMsgs(std::string_view data);

// The content read into its record: members matched by name without regard to letter case,
// integers converted when they fit; a member of the wrong type is an error.
Result<MsgUserContent> UserContent(const nlohmann::json& content);
Result<MsgCloudContent> CloudContent(const nlohmann::json& content);

// What an application receives: {"msgType":..,"fileName":..,"fileSign":..}, the names left out
// when empty.
std::string AppMsgJson(std::uint8_t msgType, const std::string& fileName,
                       const std::string& fileSign);

}  // namespace korvel::axcloud
