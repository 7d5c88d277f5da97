// Any bytes on a program's command input, arriving in any pieces, come out as the lines
// they hold, in order and without their line breaks: each line past the bound answered
// once in its place instead, whole or in pieces, among other lines or not; the last
// unfinished line at the end; and the end once. The first byte sets the pieces: 0, all
// of it in one write; otherwise pieces of about its square over 8 bytes (1 to 8,129; no
// more than 2,000 pieces in all), each read whole before the next is written.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/command_reader.h"
#include "platform/dispatch/run_loop.h"

namespace {

constexpr std::size_t kBound = 64;
// Stands for the answer to a line past the bound among the lines heard: no line holds a
// line break.
const std::string kTooLongMark = "\n";

// What the reader must hand over for `input`: its lines in order, each past the bound
// marked instead, and the last unfinished one unless it is empty.
std::vector<std::string> expectedFor(std::string_view input) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    if (line.size() > kBound) out.push_back(kTooLongMark);
    else if (end != std::string_view::npos || !line.empty()) out.emplace_back(line);
    if (end == std::string_view::npos) return out;
    input.remove_prefix(end + 1);
  }
}

int unread(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned shape = data[0];
  // All of it fits the pipe, so a write never waits for the reading.
  const std::string_view input(reinterpret_cast<const char*>(data + 1), std::min<std::size_t>(size - 1, 60000));
  const std::size_t piece = std::max<std::size_t>(
      {shape == 0 ? input.size() : 1 + shape * shape / 8, (input.size() + 1999) / 2000, 1});
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;

  std::vector<std::string> heard;
  int ended = 0;
  auto& loop = dispatch::RunLoop::current();
  {
    dispatch::CommandReader reader(
        loop, [&](const std::string& line) { heard.push_back(line); }, [&] { ++ended; },
        {.maximumLineLength = kBound, .onTooLong = [&](const std::string& answer) {
           if (answer != "error: the line is longer than 64 bytes") std::abort();
           heard.push_back(kTooLongMark);
         }});
    reader.attach(fds[0]);
    for (std::size_t at = 0; at < input.size(); at += piece) {
      const std::string_view part = input.substr(at, piece);
      if (::write(fds[1], part.data(), part.size()) != static_cast<ssize_t>(part.size())) std::abort();
      if (!loop.runUntil([&] { return unread(fds[0]) == 0; }, 60)) std::abort();
    }
    ::close(fds[1]);
    if (!loop.runUntil([&] { return ended > 0; }, 60)) std::abort();
    loop.runOnce(0);
  }
  ::close(fds[0]);
  if (ended != 1 || heard != expectedFor(input)) std::abort();
  return 0;
}
