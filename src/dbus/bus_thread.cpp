#include "dbus/bus_thread.h"

#include <future>

namespace korvel::dbus {

BusThread& BusThread::Instance() {
  // Never destroyed: callbacks may still be queued on it while the process ends.
  static BusThread* instance = new BusThread();
  return *instance;
}

BusThread::BusThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  std::promise<std::thread::id> started;
  std::thread([this, &started] {
    g_main_context_push_thread_default(context_);
    started.set_value(std::this_thread::get_id());
    g_main_loop_run(loop_);
  }).detach();
  threadId_ = started.get_future().get();
}

void BusThread::Post(std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      context_, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void BusThread::Invoke(const std::function<void()>& fn) {
  if (OnBusThread()) {
    fn();
    return;
  }
  std::promise<void> done;
  Post([&] {
    fn();
    done.set_value();
  });
  done.get_future().get();
}

}  // namespace korvel::dbus
