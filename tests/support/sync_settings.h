// Settings of a process that talks to an environment's korvel-devcloud as its sync servers.
#pragma once

#include "support/test_env.h"

namespace korvel::test {

// Exports the environment's variables and points this process's settings at its devcloud: a
// settings file below a KORVEL_SYSROOT of the environment naming the application-cloud server
// and, in [sync], the UpYun and UCloud stand-ins, and KORVEL_SYNC_SERVER_API. Settings are read
// once per process: call it before anything reads them.
void UseDevcloudSettings(const TestEnv& env);

}  // namespace korvel::test
