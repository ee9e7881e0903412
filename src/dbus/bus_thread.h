// The one thread that runs the process's GLib main loop. Object registrations and signal
// subscriptions are made on it, so GDBus delivers their callbacks there; those callbacks only
// hand work on and never block.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <thread>

namespace korvel::dbus {

class BusThread {
 public:
  // The process's bus thread, started on first use and kept for the life of the process.
  static BusThread& Instance();

  // Runs `fn` on the bus thread with its context as thread-default and waits for it to finish.
  // `fn` must not block. Called on the bus thread itself, it runs `fn` at once.
  void Invoke(const std::function<void()>& fn);
  // Queues `fn` to run on the bus thread and returns at once.
  void Post(std::function<void()> fn);

  bool OnBusThread() const { return std::this_thread::get_id() == threadId_; }
  GMainContext* Context() const { return context_; }

 private:
  BusThread();

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread::id threadId_;
};

}  // namespace korvel::dbus
