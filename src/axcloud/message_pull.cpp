/*
 * Pulls the user's messages from the server and acts on them one by one. PullMessage is the D-Bus
 * entry around PullMsg, which fetches the batch, has ParseClientMsgs check it and hands each
 * message to HandleMsg. By content type, a message may clear the session and notify the user, or
 * be passed on to an application's callback. The stored sequence id ties pulls together: it goes
 * out with the request, is compared with each message and moves on once a message is handled.
 */
#include "axcloud/message_pull.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "axcloud/daemon.h"
#include "axcloud/message_calls.h"
#include "axcloud/seq_store.h"
#include "common/axcloud_http_call.h"
#include "common/log.h"
#include "common/numbered_errors.h"
#include "session/event_queue.h"
#include "session/server_api.h"

namespace korvel::axcloud {

namespace {

using Json = nlohmann::json;

// The only region where the application cloud serves files.
constexpr std::string_view kRegionCN = "CN";
constexpr const char* kNotInRegion = "地区不是国内，不允许次操作";

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The payload is type-erased, so the reader must ask for exactly the type stored here: MsgSyncTime
// carries a std::int64_t, not a plain int or a time_point.
void Queue(int kind, std::any data) {
  session::EventQueue().Send(session::MsgSt{.IType = kind, .Data = std::move(data)});
}

// One pull at a time, so that no message is handled twice.
std::mutex& PullMutex() {
  // A function-local static, so one mutex serves the whole process, whichever Daemon pulls.
  static std::mutex mutex;
  return mutex;
}

// An absent or null member succeeds and leaves `out` as it was; any other type that is not a
// string fails.
Status ReadString(const Json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(std::string("member ") + key + " is not a string");
  out = it->get<std::string>();
  return {};
}

// A JSON number that is a whole number and fits T.
template <typename T>
Status ReadInteger(const Json& value, const std::string& key, T& out) {
  using Limits = std::numeric_limits<T>;
  // Null keeps the default already in `out`, as in ReadString.
  if (value.is_null()) return {};
  if (value.is_number_unsigned()) {
    // The parser stores non-negative integers as unsigned, so they are settled here. For
    // std::uint8_t, 255 passes and 256 fails.
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(Limits::max())) {
      return Fail("member " + key + " is out of range");
    }
    out = static_cast<T>(value.get<std::uint64_t>());
    return {};
  }
  // Parsed text gets here only with negative integers, as unsigned ones have returned above. For
  // std::uint8_t, -1 is below the minimum and fails.
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < static_cast<std::int64_t>(Limits::min()) ||
        n > static_cast<std::int64_t>(Limits::max())) {
      return Fail("member " + key + " is out of range");
    }
    out = static_cast<T>(n);
    return {};
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The first test catches NaN, and the range tests come before the cast because converting a
    // double that does not fit is undefined. For std::uint8_t, 300.0 stops at the range test, 2.5
    // fails because its cast gives 2, and 2.0 passes.
    if (d != d || d < static_cast<double>(Limits::min()) ||
        d > static_cast<double>(Limits::max()) || d != static_cast<double>(static_cast<T>(d))) {
      return Fail("member " + key + " is not a whole number in range");
    }
    out = static_cast<T>(d);
    return {};
  }
  return Fail("member " + key + " is not a number");
}

// The first member of a wrong type rejects the message; absent ones keep the defaults of
// ClientMsg.
Result<ClientMsg> ReadClientMsg(const Json& item) {
  if (!item.is_object()) return Fail("a message is not a JSON object");
  ClientMsg msg;
  for (auto [key, field] : {std::pair<const char*, std::string*>{"version", &msg.Version},
                            {"msgid", &msg.Msgid},
                            {"to_uid", &msg.ToUserID},
                            {"from_uid", &msg.FromUserID}}) {
    if (auto st = ReadString(item, key, *field); !st) return std::unexpected(st.error());
  }
  if (auto it = item.find("msg_type"); it != item.end()) {
    // Stricter than ReadInteger, which would accept 2.0: here a number written as a float is
    // refused.
    if (!it->is_null() && !it->is_number_integer())
      return Fail("member msg_type is not an integer");
    if (auto st = ReadInteger(*it, "msg_type", msg.MsgType); !st)
      return std::unexpected(st.error());
  }
  if (auto it = item.find("content_type"); it != item.end()) {
    if (!it->is_null() && !it->is_number_integer()) {
      return Fail("member content_type is not an integer");
    }
    if (auto st = ReadInteger(*it, "content_type", msg.ContentType); !st) {
      return std::unexpected(st.error());
    }
  }
  // Kept as raw JSON, because its shape depends on content_type; UserContent or CloudContent
  // decodes it later.
  if (auto it = item.find("content"); it != item.end()) msg.ContentData = *it;
  return msg;
}

// Members of `content` by lower-case name; a later spelling of the same name wins.
Result<std::map<std::string, Json>> Members(const Json& content) {
  std::map<std::string, Json> members;
  // Null content gives an empty map, so the readers succeed and leave their fields at the
  // defaults.
  if (content.is_null()) return members;
  if (!content.is_object()) return Fail("content is not a JSON object");
  for (const auto& [key, value] : content.items()) {
    std::string lower = key;
    // The cast to unsigned char is needed because tolower is undefined for negative char values,
    // which UTF-8 bytes can be.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Json iterates its keys in sorted order, not in the order of the text. Capitals sort first,
    // so with both "OptType" and "opttype" present the all-lower-case one wins.
    members[lower] = value;
  }
  return members;
}

// `name` must be given in lower case, since Members has lowered the keys.
Status MemberString(const std::map<std::string, Json>& members, const std::string& name,
                    std::string& out) {
  const auto it = members.find(name);
  if (it == members.end() || it->second.is_null()) return {};
  if (!it->second.is_string()) return Fail("member " + name + " is not a string");
  out = it->second.get<std::string>();
  return {};
}

Status MemberOptType(const std::map<std::string, Json>& members, std::uint8_t& out) {
  const auto it = members.find("opttype");
  if (it == members.end()) return {};
  return ReadInteger(it->second, "optType", out);
}

// The replace handler keeps dump from throwing on invalid UTF-8, so logging a message cannot break
// its handling.
std::string Describe(const ClientMsg& m) {
  return fmt::format(
      "ClientMsg{{Version:{} Msgid:{} MsgType:{} ToUserID:{} FromUserID:{} ContentType:{} "
      "ContentData:{}}}",
      m.Version, m.Msgid, m.MsgType, m.ToUserID, m.FromUserID, m.ContentType,
      m.ContentData.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// A failure escaping a call to a peer must not end the handling of the message.
template <typename F>
void Recovered(F&& call) {
  // Only exceptions are caught here. A returned Status is for the call itself to deal with, which
  // is why both users log it inside their lambda.
  try {
    call();
  } catch (const std::exception& e) {
    std::printf("recover...:%s\n", e.what());
  } catch (...) {
    std::printf("recover...:unknown failure\n");
  }
}

Status HandleUserMsg(Daemon& daemon, const ClientMsg& msg) {
  auto content = UserContent(msg.ContentData);
  if (!content) {
    KLOG_ERROR("convert user'msg content error:[{}]", content.error().Text());
    return std::unexpected(content.error());
  }
  // A message for another account or of another kind is a success with nothing to do, so HandleMsg
  // still records it as handled.
  if (content->VordaID != daemon.Session().Snapshot().VordaID ||
      content->OptType != kOptPasswordChanged) {
    return {};
  }
  // Without a token there is no session to clear, and the user is not notified either.
  auto token = daemon.Session().Token();
  if (!token) return {};
  KLOG_DEBUG("send MsgSessionClear===");
  // Queued before the notification, so clearing the session does not depend on the notification
  // service answering.
  Queue(session::MsgSessionClear, *token);
  Recovered([&] {
    if (auto st = DoNotifyUserMsg(daemon.Bus()); !st) {
      KLOG_ERROR("core2.DoNotifyUserMsg fail err={}", st.error().Text());
    }
  });
  return {};
}

Status HandleCloudMsg(Daemon& daemon, const ClientMsg& msg) {
  auto content = CloudContent(msg.ContentData);
  if (!content) {
    KLOG_ERROR("convert cloud msg content error:[{}]", content.error().Text());
    return std::unexpected(content.error());
  }
  // A change that came from this machine needs no forwarding to its own applications.
  if (content->DeviceID == daemon.Session().Snapshot().MachineID) {
    KLOG_DEBUG("cloud msg ignore for the same machine");
    return {};
  }
  // Comes before the callback lookup, so the sync time is updated even when the application has no
  // usable callback.
  Queue(session::MsgSyncTime, UnixNow());
  auto callback = GetAppidCallBackInfo(*daemon.Apps().Snapshot(), content->Appid);
  if (!callback) {
    KLOG_ERROR("get app call back info error:[{}]", callback.error().Text());
    // Success despite the error: a failure would leave the sequence id unsaved and end the batch,
    // so one application without a callback would hold up the messages behind it.
    return {};
  }
  const std::string text = AppMsgJson(content->OptType, content->FileName, content->FileSign);
  Recovered([&] {
    if (auto st = DistributeMsg(daemon.Bus(), *callback,
                                std::vector<std::uint8_t>(text.begin(), text.end()));
        !st) {
      KLOG_ERROR("core2.DistributeMsg error:[{}]", st.error().Text());
    }
  });
  return {};
}

// An error returned from here ends the batch in PullMsg and leaves this message's id unsaved. The
// checks run from recipient to id to sequence, before anything is acted on.
Status HandleMsg(Daemon& daemon, const ClientMsg& msg) {
  KLOG_DEBUG("client get the message:[{}]", Describe(msg));
  const session::SessionRecord record = daemon.Session().Snapshot();
  if (msg.ToUserID != record.OpenID) {
    KLOG_DEBUG("get the invalid message, to_uid");
    return Fail(ErrRecordNotExist);
  }
  std::int64_t msgId = 0;
  const char* end = msg.Msgid.data() + msg.Msgid.size();
  // The whole text must be a number that fits: "42" passes, while "42x" stops before the end and
  // "" has no digits.
  if (auto [at, ec] = std::from_chars(msg.Msgid.data(), end, msgId);
      msg.Msgid.empty() || ec != std::errc() || at != end) {
    KLOG_DEBUG("get the invalid message, msg_id");
    return Fail(ErrRecordNotExist);
  }
  auto stored = SeqID(record.OpenID);
  if (!stored) return std::unexpected(stored.error());
  // Skips what was handled before: with 41 stored, 42 goes on while 41 and 40 return here.
  // Messages must therefore come in ascending order; after 45 is saved, 43 is skipped.
  if (*stored >= msgId) return {};
  if (msg.ContentType == kUserContent) {
    if (auto st = HandleUserMsg(daemon, msg); !st) return st;
  } else if (msg.ContentType == kCloudContent) {
    if (record.Region != kRegionCN) {
      KLOG_WARN("{}", kNotInRegion);
      return {};
    }
    if (auto st = HandleCloudMsg(daemon, msg); !st) return st;
  }
  // Saved only after the handling, so a message that failed is not marked as done. A content type
  // not named above also gets here and is passed over for good. ToUserID equals the OpenID used
  // for reading, as checked at the top.
  auto saved = SeqIDSave(msg.ToUserID, msgId);
  if (!saved) KLOG_ERROR("msg seqid save error:{}", saved.error().Text());
  return saved;
}

}  // namespace

// Everything is converted before anything is handled, so one malformed item rejects the whole
// batch. JSON null counts as no messages.
Result<std::vector<ClientMsg>> ParseClientMsgs(std::string_view data) {
  Json json;
  try {
    json = Json::parse(data);
  } catch (const Json::exception& e) {
    return Fail(e.what());
  }
  std::vector<ClientMsg> msgs;
  if (json.is_null()) return msgs;
  if (!json.is_array()) return Fail("the messages are not a JSON array");
  for (const Json& item : json) {
    auto msg = ReadClientMsg(item);
    if (!msg) return std::unexpected(msg.error());
    msgs.push_back(std::move(*msg));
  }
  return msgs;
}

Result<MsgUserContent> UserContent(const Json& content) {
  auto members = Members(content);
  if (!members) return std::unexpected(members.error());
  MsgUserContent out;
  // The list is built first, so every reader runs before the loop looks at the results; the first
  // failure in list order is the one returned.
  for (const Status& st :
       {MemberString(*members, "version", out.Version), MemberOptType(*members, out.OptType),
        MemberString(*members, "vordaid", out.VordaID)}) {
    if (!st) return std::unexpected(st.error());
  }
  return out;
}

Result<MsgCloudContent> CloudContent(const Json& content) {
  auto members = Members(content);
  if (!members) return std::unexpected(members.error());
  MsgCloudContent out;
  // The names are lower case to match the keys from Members, so "deviceID" and "DeviceId" are both
  // found.
  for (const Status& st :
       {MemberString(*members, "version", out.Version), MemberOptType(*members, out.OptType),
        MemberString(*members, "appid", out.Appid),
        MemberString(*members, "filename", out.FileName),
        MemberString(*members, "filesign", out.FileSign),
        MemberString(*members, "deviceid", out.DeviceID)}) {
    if (!st) return std::unexpected(st.error());
  }
  return out;
}

// Empty strings are left out: type 1 with "a.txt" and no signature gives
// {"msgType":1,"fileName":"a.txt"}. The ordered type keeps the members in the order they are
// added.
std::string AppMsgJson(std::uint8_t msgType, const std::string& fileName,
                       const std::string& fileSign) {
  nlohmann::ordered_json json{{"msgType", msgType}};
  if (!fileName.empty()) json["fileName"] = fileName;
  if (!fileSign.empty()) json["fileSign"] = fileSign;
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status Daemon::PullMsg() {
  // Held through the request and the handling of the batch. The mutex is not recursive, so nothing
  // called from HandleMsg may pull on the same thread.
  std::lock_guard pulling(PullMutex());
  auto token = sess_.Token();
  if (!token) return std::unexpected(token.error());
  const session::SessionRecord record = sess_.Snapshot();
  auto seqId = SeqID(record.OpenID);
  if (!seqId) return std::unexpected(seqId.error());
  auto data = HTTPCall("GET", session::AXCloudServerAPI() + "/msg/client",
                       HTTPHeaders{{"token", *token}, {"X-Machine-ID", record.MachineID}},
                       Json{{"seqid", *seqId}}, std::nullopt);
  if (!data) {
    // Not logged as an error, because PullMessage treats this result as an ordinary one.
    if (!data.error().Is(ErrRecordNotExist)) {
      KLOG_ERROR("client get message error:[{}]", data.error().Text());
    }
    return std::unexpected(data.error());
  }
  auto msgs = ParseClientMsgs(*data);
  if (!msgs) {
    KLOG_ERROR("client message unmarshal error:[{}]", msgs.error().Text());
    return std::unexpected(msgs.error());
  }
  // Stops at the first failure. Messages handled before it have saved their ids, so the next pull
  // asks from there.
  for (const ClientMsg& msg : *msgs) {
    if (auto st = HandleMsg(*this, msg); !st) return st;
  }
  return {};
}

dbus::Reply<std::int64_t> Daemon::PullMessage() {
  KLOG_DEBUG("dbus call the interface PullMessage");
  if (auto token = sess_.Token(); !token) return Fail(token.error());
  // PullMsg itself has no region check, so this one guards only the D-Bus method; cloud messages
  // are checked again in HandleMsg.
  if (sess_.Snapshot().Region != kRegionCN) {
    KLOG_WARN("{}", kNotInRegion);
    return Fail(ErrRegionNotCN);
  }
  // ErrRecordNotExist still counts as a completed sync, so the time is queued and answered as
  // after a full pull.
  if (auto st = PullMsg(); !st && !st.error().Is(ErrRecordNotExist)) return Fail(st.error());
  const std::int64_t now = UnixNow();
  Queue(session::MsgSyncTime, now);
  return now;
}

}  // namespace korvel::axcloud
