// Any bytes on a program's command input come out as lines without line breaks, each no
// longer than the bound and one read of the input together, with at most one answer for
// each line the bytes hold (a line or its being too long), and the end once.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/dispatch/command_reader.h"
#include "platform/dispatch/run_loop.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // All of it fits the pipe, so it is written before the reading starts.
  size = std::min<std::size_t>(size, 60000);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fds[1], data + written, size - written);
    if (n <= 0) std::abort();
    written += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);

  constexpr std::size_t kBound = 64;
  constexpr std::size_t kOneRead = 4096;
  const std::size_t lineBreaks = static_cast<std::size_t>(std::count(data, data + size, '\n'));
  std::size_t answers = 0;
  int ended = 0;
  auto& loop = dispatch::RunLoop::current();
  {
    dispatch::CommandReader reader(
        loop,
        [&](const std::string& line) {
          if (line.find('\n') != std::string::npos || line.size() > kBound + kOneRead) std::abort();
          ++answers;
        },
        [&] { ++ended; }, {.maximumLineLength = kBound, .onTooLong = [&] { ++answers; }});
    reader.attach(fds[0]);
    if (!loop.runUntil([&] { return ended > 0; }, 60)) std::abort();
    loop.runOnce(0);
  }
  ::close(fds[0]);
  if (ended != 1 || answers > lineBreaks + 1) std::abort();
  return 0;
}
