#include "platform/foundation/uncaught_exception.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

namespace foundation {

namespace {

std::atomic<UncaughtExceptionHandler> installedHandler{nullptr};

// The type's name as written in the source ("std::out_of_range"), or as the compiler keeps
// it when it cannot be read back.
std::string readableName(const std::type_info* type) {
  if (!type) return "unknown exception";
  int status = 0;
  char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type->name();
  std::free(demangled);
  return name;
}

// What ends the process is told on standard error before anything else runs (an installed
// handler may itself fail), so that no program ends without a word of what it was.
void tell(const std::string& what) {
  const std::string line = processName() + ": terminating: " + what + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void onTerminate() {
  Exception exception{"std::terminate", std::nullopt, currentCallStackSymbols()};
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const RaisedException& e) {
      exception = e.exception();
      tell("uncaught exception " + exception.name + (exception.reason ? ": " + *exception.reason : ""));
    } catch (const std::exception& e) {
      exception = Exception{"std::exception", std::string(e.what()), currentCallStackSymbols()};
      tell("uncaught exception " + readableName(abi::__cxa_current_exception_type()) + ": " + e.what());
    } catch (...) {
      exception.name = "unknown exception";
      tell("uncaught exception of type " + readableName(abi::__cxa_current_exception_type()));
    }
  } else {
    tell("std::terminate called without an exception");
  }
  if (auto handler = installedHandler.load()) handler(exception);
  std::abort();
}

}  // namespace

std::vector<std::string> currentCallStackSymbols() {
  void* frames[64];
  int count = backtrace(frames, 64);
  std::vector<std::string> lines;
  if (char** symbols = backtrace_symbols(frames, count)) {
    for (int i = 1; i < count; ++i) lines.emplace_back(symbols[i]);  // without this function's own frame
    std::free(symbols);
  }
  return lines;
}

void raiseException(std::string name, std::optional<std::string> reason) {
  throw RaisedException(Exception{std::move(name), std::move(reason), currentCallStackSymbols()});
}

UncaughtExceptionHandler getUncaughtExceptionHandler() { return installedHandler.load(); }

void setUncaughtExceptionHandler(UncaughtExceptionHandler handler) {
  static std::once_flag hooked;
  std::call_once(hooked, [] { std::set_terminate(&onTerminate); });
  installedHandler.store(handler);
}

std::string processName() { return program_invocation_short_name; }

}  // namespace foundation
