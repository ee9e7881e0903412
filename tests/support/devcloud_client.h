// Requests a test makes to korvel-devcloud directly, outside the programs under test.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/error.h"

namespace korvel::test {

// POSTs `body` to `path`; the envelope's "data" of a 200 answer, else an error with the answer.
korvel::Result<nlohmann::json> DevcloudPost(int port, const std::string& path,
                                            const nlohmann::json& body,
                                            const std::string& header = {},
                                            const std::string& headerValue = {});

// Signs `user` in at the account stand-in and exchanges the code for an application-cloud session
// on `machineId`, as the login client and the daemon do together. The session fields (the
// "data" of the login answer).
korvel::Result<nlohmann::json> DevcloudAXCloudLogin(int port, const std::string& user,
                                                    const std::string& machineId);

class TestEnv;
// Signs `user` in the same way and stores the session (with the account's "session_id", without
// the spent code) in `env`'s keyring, where the daemon finds it at start. The stored session, and
// the spent "code" beside it.
korvel::Result<nlohmann::json> StoreDevcloudSession(const TestEnv& env, const std::string& user,
                                                    const std::string& machineId);

}  // namespace korvel::test
