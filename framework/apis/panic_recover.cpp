#include "framework/apis/panic_recover.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include <fmt/format.h>

#include "framework/tools/router/api_error.h"
#include "framework/tools/router/http.h"

namespace qs::apis {

namespace {

constexpr size_t kPanicStackMaxBytes = 2048;
constexpr int kPanicStackMaxFrames = 64;

// The recovering thread's stack, one frame a line. By the time the catch
// block runs the throwing frames are gone, so the trace ends at the
// handler chain that recovered.
std::string recoveryStackTrace() {
  void* frames[kPanicStackMaxFrames];
  const int n = backtrace(frames, kPanicStackMaxFrames);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n && out.size() < kPanicStackMaxBytes; ++i) {
    out.append(symbols != nullptr ? symbols[i] : "?");
    out.push_back('\n');
  }
  std::free(symbols);  // NOLINT(cppcoreguidelines-no-malloc): allocated by backtrace_symbols
  if (out.size() > kPanicStackMaxBytes) out.resize(kPanicStackMaxBytes);
  if (out.empty()) out = "(stack trace not available)";
  return out;
}

std::string currentExceptionTypeName() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                        &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type->name());
}

Error panicError() {
  const Error cause(describeCurrentException());
  std::string text = "[PANIC RECOVER] ";
  text += cause.message();
  text.push_back(' ');
  text += recoveryStackTrace();
  return router::NewInternalServerError("", Error::wrapWithText(std::move(text), cause));
}

}  // namespace

std::string describeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* s) {
    return s != nullptr ? std::string(s) : std::string("<nil>");
  } catch (const std::string& s) {
    return s;
  } catch (int v) {
    return std::to_string(v);
  } catch (long v) {
    return std::to_string(v);
  } catch (long long v) {
    return std::to_string(v);
  } catch (unsigned v) {
    return std::to_string(v);
  } catch (unsigned long v) {
    return std::to_string(v);
  } catch (double v) {
    return fmt::format("{}", v);
  } catch (...) {
    return "exception of type " + currentExceptionTypeName();
  }
}

Middleware PanicRecover() {
  return Middleware{[](core::RequestEvent& e) -> Status {
                      try {
                        return e.Next();
                      } catch (const router::AbortHandler&) {
                        throw;
                      } catch (abi::__forced_unwind&) {
                        throw;  // thread cancellation must unwind on
                      } catch (...) {
                        // Once the status went out, an error cannot be
                        // answered any more, and what was written may be
                        // short of the body (an allocation that failed while
                        // it was written): the server ends the response
                        // broken rather than completing it as if whole.
                        Error err = panicError();
                        if (e.Written()) {
                          if (e.App) {
                            e.App->Logger().Error("The response failed after its status was written",
                                                  {{"error", err}});
                          }
                          throw router::AbortHandler();
                        }
                        return fail(std::move(err));
                      }
                    },
                    std::string(kPanicRecoverMiddlewareId), kPanicRecoverMiddlewarePriority};
}

}  // namespace qs::apis
