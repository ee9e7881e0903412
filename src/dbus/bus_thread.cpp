#include "dbus/bus_thread.h"

#include <future>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
// GLib hands the task over under its own lock, which the thread sanitizer cannot see; these
// tell it that what the poster wrote before Post is visible to the task.
#define KORVEL_HAND_OVER(task) __tsan_release(task)
#define KORVEL_TAKE_OVER(task) __tsan_acquire(task)
#else
#define KORVEL_HAND_OVER(task) (void)(task)
#define KORVEL_TAKE_OVER(task) (void)(task)
#endif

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
  KORVEL_HAND_OVER(task);
  g_main_context_invoke_full(
      context_, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        KORVEL_TAKE_OVER(data);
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
