#pragma once
// A banner's load in an adhost the bench drives, timed as a person would see it: from
// `load` to its ad. For the benches that run adhost (they link wv_testsupport).

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/testsupport/driven_process.h"

namespace bench {

// Seconds from `load` of a new banner NAME of `unit` to its ad, or -1 when it failed; the
// banner is removed after.
inline double bannerLoadSeconds(testsupport::AdhostProcess& host, const std::string& name, const std::string& unit) {
  host.send("kvr-banner " + name + " unit " + unit);
  const auto start = std::chrono::steady_clock::now();
  host.send("load " + name);
  const std::string answer = host.send("wait " + name + " adViewDidReceiveAd");
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  host.send("remove " + name);
  return answer.rfind("ok ", 0) == 0 ? took : -1;
}

// Seconds as "0.512 0.498 ...", three decimals each.
inline std::string listedSeconds(const std::vector<double>& seconds) {
  std::string out;
  for (double s : seconds) {
    char one[32];
    std::snprintf(one, sizeof one, "%s%.3f", out.empty() ? "" : " ", s);
    out += one;
  }
  return out;
}

}  // namespace bench
