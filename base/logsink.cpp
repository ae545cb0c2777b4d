/*
 * Maps each log stream to its standard descriptor and drops the result of the write.
 */
#include "base/logsink.hpp"

#include <unistd.h>

#include "base/descriptor.hpp"

namespace tallywise::base {
namespace {

class StandardStreamSink final : public LogSink {
 public:
  void Write(LogStream stream, std::string_view text) override {
    (void)WriteAll(stream == LogStream::kOut ? STDOUT_FILENO : STDERR_FILENO, text);
  }
};

}  // namespace

LogSink& StandardStreams() {
  // Built on the first call, which C++ makes thread-safe.
  static StandardStreamSink sink;
  return sink;
}

}  // namespace tallywise::base
