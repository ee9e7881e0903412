// The account server's key and local-binding endpoints of korvel-devcloud: what they accept, and
// the codes with which they refuse fields that are missing, do not decrypt, or do not match.
#include "devcloud/local_bind_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/crypto.h"

namespace korvel::devcloud {
namespace {

// Registration stamps count seconds from this Unix time, not from 1970.
constexpr std::int64_t kEpoch = 1609430400;

// Tests the endpoints over HTTP with a server of their own per test. SetUp fetches the public key
// that Enc uses later, so a failure of the key endpoint stops each test before its body runs.
class LocalBindServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterLocalBindEndpoints(server_, "/account");
    auto port = server_.Bind(0);
    ASSERT_TRUE(port) << port.error().Text();
    port_ = *port;
    serving_ = std::jthread([this] { (void)server_.Serve(); });
    // Call builds its address and Referer from `port_`, so the port must be stored and the server
    // running by now.
    auto [status, key] = Call("GET", "/account/api/key", "", true);
    ASSERT_EQ(status, 200);
    auto pem = Base64Decode(key["data"].get<std::string>());
    ASSERT_TRUE(pem.has_value());
    publicKey_ = *pem;
  }
  // Stop ends Serve; joining first would wait for a thread that has no reason to finish.
  void TearDown() override {
    server_.Stop();
    serving_.join();
  }

  // Returns the HTTP status and the parsed body, or status 0 and null if no response came. With
  // `referer` set, the request names the server's own origin, which the key endpoint demands.
  std::pair<int, Json> Call(const std::string& method, const std::string& path,
                            const std::string& body = "", bool referer = false) {
    httplib::Client client("127.0.0.1", port_);
    httplib::Headers headers;
    if (referer) headers.emplace("Referer", "http://127.0.0.1:" + std::to_string(port_));
    auto response = method == "GET" ? client.Get(path.c_str(), headers)
                                    : client.Post(path.c_str(), headers, body, "application/json");
    if (!response) return {0, nullptr};
    return {response->status, Json::parse(response->body, nullptr, false)};
  }

  std::string Enc(std::string_view plain) const {
    return Base64Encode(*RsaEncrypt(publicKey_, plain));
  }

  // The registration's plain text for `hardwareId`, stamped `offset` seconds from now.
  static std::string Plain(const std::string& hardwareId, std::int64_t offset = 0) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const auto stamp = static_cast<std::uint32_t>(now + offset - kEpoch);
    // The layout is 16 filler bytes, "@", the stamp in four bytes, "@", then the identifier, which
    // therefore starts at offset 22.
    std::string plain(16, '\x5a');
    plain += '@';
    // Highest byte first: a stamp of 0x01020304 is written as 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8) plain += static_cast<char>(stamp >> shift);
    plain += '@';
    return plain + hardwareId;
  }

  // `machineId` must already be encrypted, or deliberately broken; it goes out as given. The other
  // two fields stay fixed, so the answers depend on it alone.
  Json Register(const std::string& machineId) {
    return Call("POST", "/account/api/localbind/qovid",
                Json{{"MachineID", machineId}, {"SerialNumber", "SN"}, {"Name", "host"}}.dump())
        .second;
  }

  StateStore state_;
  Server server_{state_};
  int port_ = 0;
  std::jthread serving_;
  std::string publicKey_;
};

TEST_F(LocalBindServerTest, KeyNeedsTheServersOriginAsReferer) {
  EXPECT_EQ(Call("GET", "/account/api/key").second["code"], 10000);
  httplib::Client client("127.0.0.1", port_);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  // Both are near misses, one with a path added and one without the port: the Referer has to equal
  // the origin exactly.
  for (const std::string& referer : {origin + "/account", std::string("http://127.0.0.1")}) {
    auto answer = client.Get("/account/api/key", {{"Referer", referer}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(Json::parse(answer->body)["code"], 10000) << referer;
  }
}

// The same identifier is encrypted and sent twice. Both answers carry one QOVID, while
// `registrations` reaches 2, so that counter counts requests and not machines.
TEST_F(LocalBindServerTest, RegistrationKeepsOneIdentifierPerMachine) {
  const std::string id(64, 'c');
  const Json first = Register(Enc(Plain(id)));
  ASSERT_EQ(first["result"], true) << first.dump();
  const std::string qovid = first["data"]["QOVID"];
  EXPECT_EQ(Register(Enc(Plain(id)))["data"]["QOVID"], qovid);
  EXPECT_EQ(state_.Get(std::string(kLocalBindDocument))["registrations"], 2);

  const auto check = [&](const std::string& value) {
    // Base64 can contain "+", which a query string would turn into a space, so the value has to be
    // percent-encoded.
    return Call("GET",
                "/account/api/localbind/qovid?QOVID=" + httplib::detail::encode_query_param(value))
        .second;
  };
  EXPECT_EQ(check(Enc(qovid))["data"]["Flag"], true);
  // An unknown identifier that decrypts is a normal answer with `Flag` false; an undecodable one
  // is an error.
  EXPECT_EQ(check(Enc("unknown"))["data"]["Flag"], false);
  EXPECT_EQ(check("not base64")["code"], 10002);
}

TEST_F(LocalBindServerTest, RefusesRegistrationsThatDoNotDecryptOrFit) {
  const std::string id(64, 'c');
  struct Case {
    std::string name;
    std::string machineId;
    int code;
  };
  // An empty field counts as missing, 10000; the others are present but unusable, 10002. "short"
  // loses one filler byte, which shifts both "@" marks and the stamp. The last case is stamped 2 *
  // 24 * 3600 = 172800 seconds in the past, and its layout is otherwise correct.
  const std::vector<Case> cases = {
      {"missing", "", 10000},
      {"not base64", "***", 10002},
      {"another key", Base64Encode(*RsaEncrypt(GenerateRsaKeyPair(1024)->publicPem, Plain(id))),
       10002},
      {"short", Enc(Plain(id).substr(1)), 10002},
      {"upper-case identifier", Enc(Plain(std::string(64, 'C'))), 10002},
      {"a day old", Enc(Plain(id, -2 * 24 * 3600)), 10002},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Register(c.machineId)["code"], c.code) << c.name;
  }
  // A refusal must leave no trace: the document has not even been created.
  EXPECT_TRUE(state_.Get(std::string(kLocalBindDocument)).is_null());
}

TEST_F(LocalBindServerTest, BindingAndCaptchaFieldsMustDecryptAndMatch) {
  // Stores one binding directly, so the checks below have a known QOVID, UUID, UBID and account to
  // match or miss.
  ASSERT_TRUE(state_.Put(
      std::string(kLocalBindDocument),
      Json{{"bindings", {{{"qovid", "Q"}, {"uuid", "U"}, {"ubid", "B"}, {"account", "A"}}}}}));
  const auto post = [&](const std::string& path, const Json& body) {
    return Call("POST", "/account/api/localbind" + path, body.dump()).second;
  };
  EXPECT_EQ(post("/user/bindcheck", {{"QOVID", Enc("Q")}, {"UUID", Enc("U")}})["data"]["UBID"],
            "B");
  // A pair without a binding is answered with an empty UBID, not with an error code.
  EXPECT_EQ(post("/user/bindcheck", {{"QOVID", Enc("Q")}, {"UUID", Enc("V")}})["data"]["UBID"], "");
  EXPECT_EQ(post("/user/bindcheck", {{"QOVID", Enc("Q")}})["code"], 10000);
  EXPECT_EQ(post("/user/bindcheck", {{"QOVID", Enc("Q")}, {"UUID", "U"}})["code"], 10002);

  // The UBID exists but the account is not its own: 10002. An unknown UBID gives 2004 instead,
  // even with a valid account.
  EXPECT_EQ(post("/send/captcha", {{"UBID", Enc("B")}, {"Account", Enc("other")}})["code"], 10002);
  EXPECT_EQ(post("/send/captcha", {{"UBID", Enc("X")}, {"Account", Enc("A")}})["code"], 2004);
  EXPECT_EQ(post("/valid",
                 {{"UBID", Enc("B")}, {"Account", Enc("A")}, {"Code", Enc("1")}})["data"]["flag"],
            false)
      << "nothing sent yet";
  EXPECT_EQ(post("/send/captcha", {{"UBID", Enc("B")}, {"Account", Enc("A")}})["data"]["cd"],
            kCaptchaCooldown);
  // The captcha is read from the stored document, where it is kept under the UBID of its binding.
  const std::string code = state_.Get(std::string(kLocalBindDocument))["captchas"]["B"]["code"];
  // With a digit appended, the guess is longer than the real code and cannot equal it by chance.
  EXPECT_EQ(post("/valid",
                 {{"UBID", Enc("B")}, {"Account", Enc("A")}, {"Code", Enc(code + "0")}})["code"],
            10006);
  EXPECT_EQ(post("/valid", {{"UBID", Enc("B")}, {"Account", Enc("A")}, {"Code", "x"}})["code"],
            10002);
  // The two failed attempts above did not use the captcha up; the right code is still accepted.
  EXPECT_EQ(post("/valid",
                 {{"UBID", Enc("B")}, {"Account", Enc("A")}, {"Code", Enc(code)}})["data"]["flag"],
            true);
  // A second request this soon after the first is refused with 10007, even though the captcha has
  // been accepted in between.
  EXPECT_EQ(post("/send/captcha", {{"UBID", Enc("B")}, {"Account", Enc("A")}})["code"], 10007);
}

}  // namespace
}  // namespace korvel::devcloud
