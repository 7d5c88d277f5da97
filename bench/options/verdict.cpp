/*
 * Tallies figures judged OVER and workloads not run as meant; either tally makes exitStatus return
 * 1.
 */
#include "bench/options/verdict.h"

#include <cstdio>

namespace bench {

const char* Verdicts::judge(bool within) {
  if (!within) ++over_;
  return within ? "ok" : "OVER";
}

void Verdicts::notAsMeant(const std::string& why) {
  ++notAsMeant_;
  std::printf("NOT AS MEANT: %s\n", why.c_str());
  std::fflush(stdout);
}

}  // namespace bench
