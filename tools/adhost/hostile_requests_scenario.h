#pragma once
// What adserver plays for banners whose pages flood the network: creatives that start
// `burst` (or 2,000) requests to `silent`, a server that takes connections and never
// answers; a picture that never ends (for longer than the page-load bound of 60 s, however
// slowly it is read); an answer redirected to a body that never ends; and
// a plain banner beside them; a page that holds the ad network's own host with 50 requests
// it never answers, and a banner whose picture comes from that host. Each unit is named
// after its ad. Shared by the end-to-end
// test of the pages' line and by the benchmark of many hostile banners at once.

#include <string>

#include <nlohmann/json.hpp>

namespace adhost_test {

// `silent` is the silent server's base URL ending in "/". The burst pages count what they
// sent in `window.sent`.
inline nlohmann::json hostileRequestsScenario(const std::string& silent, int burst) {
  auto flood = [&silent](int n) {
    return "<body>Burst<script>window.sent = 0;"
           "for (let i = 0; i < " + std::to_string(n) + "; i++) {"
           "  fetch('" + silent + "' + i).catch(() => {}); window.sent++; }"
           "</script></body>";
  };
  return {{"ads",
           {{"burst", {{"body", flood(burst)}}},
            {"small-burst", {{"body", flood(2000)}}},
            {"plain", {{"body", "<body>Plain</body>"}}},
            {"holds-network",
             {{"body", "<body>Holding<script>window.sent = 0;"
                       "for (let i = 0; i < 50; i++) {"
                       "  fetch('{base}/hostile/hang?' + i).catch(() => {}); window.sent++; }"
                       "</script></body>"}}},
            {"network-picture",
             {{"body", "<body style='margin:0'><img src='{base}/hostile/picture.svg'></body>"}}},
            {"endless-picture",
             {{"body", "<body style='margin:0'><div>Still here</div><img src='{base}/hostile/endless.png'></body>"}}},
            {"to-endless", {{"status", 302}, {"headers", {{"Location", "{base}/hostile/endless-answer"}}}}}}},
          {"files",
           {{"/hostile/endless-answer", {{"body", "<body>"}, {"endless", true}}},
            {"/hostile/endless.png", {{"content_type", "image/png"}, {"endless", true}, {"stream_seconds", 120}}},
            {"/hostile/hang", {{"hang", true}}},
            {"/hostile/picture.svg",
             {{"content_type", "image/svg+xml"},
              {"body", "<svg xmlns='http://www.w3.org/2000/svg' width='20' height='20'>"
                       "<rect width='20' height='20' fill='#1e90ff'/></svg>"}}}}},
          {"ad_rules",
           {{{"when", {{"slotname", "burst"}}}, {"ad", "burst"}},
            {{"when", {{"slotname", "small-burst"}}}, {"ad", "small-burst"}},
            {{"when", {{"slotname", "plain"}}}, {"ad", "plain"}},
            {{"when", {{"slotname", "holds-network"}}}, {"ad", "holds-network"}},
            {{"when", {{"slotname", "network-picture"}}}, {"ad", "network-picture"}},
            {{"when", {{"slotname", "endless-picture"}}}, {"ad", "endless-picture"}},
            {{"when", {{"slotname", "endless-answer"}}}, {"ad", "to-endless"}}}}};
}

}  // namespace adhost_test
