/*
 * Runs a piece of work so that an exception escaping it ends as one error entry in the log.
 * GoGuarded moves the work to a detached thread that calls RunGuarded; the handler there takes the
 * text from CurrentFailure and the frames from StackTrace, both of which use Demangle.
 */
#include "common/recovery_guard.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>

#include "common/log.h"

namespace korvel {

namespace {

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  // A name that is not mangled, such as "main", fails to demangle and is returned unchanged.
  return status == 0 && demangled ? demangled.get() : name;
}

// backtrace_symbols gives "module(symbol+offset) [address]"; the symbol is demangled in place.
std::string DemangleFrame(std::string frame) {
  const auto open = frame.find('(');
  const auto plus = frame.find('+', open);
  // "app(_Z3foov+0x1a)" becomes "app(foo()+0x1a)"; "app(+0x1a)" has no symbol and stays as it is.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return frame;
  const std::string symbol = frame.substr(open + 1, plus - open - 1);
  return frame.replace(open + 1, plus - open - 1, Demangle(symbol.c_str()));
}

std::string CurrentFailure() {
  try {
    // Rethrows the exception being handled to learn its type, so this may be called only from
    // within a handler; elsewhere it would end the process.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return "exception of type " + (type != nullptr ? Demangle(type->name()) : "unknown");
  }
}

}  // namespace

std::string StackTrace(int skip) {
  std::array<void*, 64> frames{};
  const int count = backtrace(frames.data(), static_cast<int>(frames.size()));
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames.data(), count),
                                                       &std::free);
  std::string trace;
  // Frame 0 is StackTrace itself. If the symbols could not be allocated, each frame is shown as
  // "?".
  for (int i = 1 + skip; i < count; ++i) {
    trace += '\n';
    trace += symbols ? DemangleFrame(symbols.get()[i]) : "?";
  }
  return trace;
}

void RunGuarded(std::string_view unitName, const std::function<void()>& work) {
  try {
    work();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must finish unwinding
  } catch (...) {
    try {
      // The stack is already unwound to this handler, so the trace shows how the unit was reached,
      // not the frames that threw.
      KLOG_ERROR("{} err={},trace={}", unitName, CurrentFailure(), StackTrace());
    } catch (...) {
      // Not even the report could be made (out of memory); the unit still ends here.
    }
  }
}

bool GoGuarded(std::string unitName, std::function<void()> work) {
  try {
    // The thread owns its name and work, as this call may return first. The name is copied, not
    // moved, because the handler below still needs it.
    std::thread([unitName, work = std::move(work)] { RunGuarded(unitName, work); }).detach();
    return true;
  } catch (const std::exception& e) {
    KLOG_ERROR("{} err=cannot start a thread: {}", unitName, e.what());
    return false;
  }
}

}  // namespace korvel
