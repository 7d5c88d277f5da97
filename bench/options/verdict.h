#pragma once
// What a benchmark concludes. Each figure held to a target is told "ok" or "OVER", and a
// workload that did not run as meant (a process gone, a flood cut short, a load failed) is
// told as such; the program's status is 1 when anything was OVER or not as meant, so a
// run that missed its target, or measured something other than it says, never passes for
// one that met it. Main thread.

#include <string>

namespace bench {

class Verdicts {
 public:
  // "ok" when `within`, else "OVER"; remembered either way.
  const char* judge(bool within);
  // Prints "NOT AS MEANT: <why>" on standard output, among the figures it makes void.
  void notAsMeant(const std::string& why);
  bool allOk() const { return over_ == 0 && notAsMeant_ == 0; }
  // 0 when every figure was within its target and every workload ran as meant, else 1.
  int exitStatus() const { return allOk() ? 0 : 1; }

 private:
  int over_ = 0;
  int notAsMeant_ = 0;
};

}  // namespace bench
