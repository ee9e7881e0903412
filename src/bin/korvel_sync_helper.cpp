// korvel-sync-helper: the root service on the system bus.
#include <chrono>
#include <cstdlib>

#include "common/env_config.h"
#include "common/http_call.h"
#include "common/log.h"
#include "dbus/graceful_exit.h"
#include "helper/helper.h"

namespace {

// The helper answers programs that wait for it; a server that hangs must not hold them.
constexpr std::chrono::seconds kServerCallTimeout{3};

}  // namespace

int main(int, char** argv) {
  using korvel::helper::Helper;
  korvel::log::Init("helper-", argv[0]);
  korvel::config::InitEnv();

  auto helper = Helper::newHelper();
  if (!helper) KLOG_FATAL("Failed to new helper:{}", helper.error().Text());

  korvel::SetHTTPCallTimeout(kServerCallTimeout);
  Helper::SetInstance(helper->get());
  KLOG_INFO("helper start ...........");

  if (auto setup = (*helper)->setupDBus(); !setup) {
    KLOG_FATAL("Failed to register dbus name:{}", setup.error().Text());
  }

  korvel::dbus::GracefulExit()->Receive();
  korvel::log::Flush();
  // Workers may still be answering; the process ends without tearing the object down under them.
  std::_Exit(0);
}
