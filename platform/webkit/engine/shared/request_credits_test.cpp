#include "platform/webkit/engine/shared/request_credits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/net/request_line.h"

namespace wv_engine {
namespace {

using PageId = RequestCredits::Page;
using Grants = std::vector<std::pair<PageId, std::uint64_t>>;

std::optional<std::uint64_t> grantFor(const Grants& grants, PageId page) {
  std::optional<std::uint64_t> found;
  for (const auto& [p, g] : grants)
    if (p == page) {
      EXPECT_FALSE(found) << "page " << page << " told twice in one pass";
      found = g;
    }
  return found;
}

// One page's grant through its life: its share less what it holds, counted from the
// highest request number heard; shares shrinking and growing as pages come and go; a page
// let go at once unbounded; at most one grant a page each time they are taken.
TEST(RequestCredits, APageIsGrantedItsShareLessWhatItHoldsFromTheLastNumberHeard) {
  RequestCredits credits({100, 300, 10, 64});
  credits.open(1, true);
  credits.open(2, true);
  credits.open(3, false);
  EXPECT_EQ(credits.share(), 100u);  // 300 among 2 is 150, but a page holds at most 100
  EXPECT_TRUE(credits.takeGrants().empty()) << "no extension named itself yet";

  credits.restart(1, 11);
  credits.restart(3, 33);
  Grants grants = credits.takeGrants();
  EXPECT_EQ(grantFor(grants, 1), 100u);
  EXPECT_EQ(grantFor(grants, 3), kUnboundedCredits);
  EXPECT_EQ(grants.size(), 2u);

  // Requests 1-5 handed to the host: what it holds and what it heard move together.
  for (std::uint64_t n = 1; n <= 5; ++n) {
    credits.heard(1, 11, n);
    credits.began(1);
  }
  EXPECT_TRUE(credits.takeGrants().empty());
  // 6 went astray, 7 was answered without the host (heard, never held): both come back.
  credits.heard(1, 11, 7);
  // Numbers of another process of the page's, or heard before, change nothing.
  credits.heard(1, 99, 50);
  credits.heard(1, 11, 3);
  EXPECT_EQ(grantFor(credits.takeGrants(), 1), 102u);
  for (int i = 0; i < 5; ++i) credits.ended(1);
  EXPECT_EQ(grantFor(credits.takeGrants(), 1), 107u);

  // Two more pages: 300 among 4 is 75 each; a page granted more before is told less.
  credits.open(4, true);
  credits.open(5, true);
  EXPECT_EQ(credits.share(), 75u);
  EXPECT_EQ(grantFor(credits.takeGrants(), 1), 82u);
  // Holding past its share (granted before it shrank), it gets nothing more.
  for (std::uint64_t n = 8; n <= 87; ++n) {
    credits.heard(1, 11, n);
    credits.began(1);
  }
  EXPECT_EQ(grantFor(credits.takeGrants(), 1), 87u);
  credits.close(4);
  credits.close(5);
  credits.ended(5);  // a request of a page gone ends later: nothing
  EXPECT_EQ(grantFor(credits.takeGrants(), 1), 107u);

  // Let go at once, then bounded again; many changes in one pass, one grant.
  credits.setBounded(1, false);
  credits.ended(1);
  credits.setBounded(1, true);
  credits.ended(1);
  EXPECT_EQ(grantFor(credits.takeGrants(), 1), 109u);

  // A process started for a page now is given its room as its first credits; one started
  // otherwise holds the extension's own. Either numbers from 1 and is told its grant as it
  // names itself; what the old one still holds counts against the page until it ends.
  EXPECT_EQ(credits.firstCredits(1), 100u - 78u);
  EXPECT_EQ(credits.firstCredits(3), kUnboundedCredits);
  EXPECT_EQ(credits.firstCredits(77), 64u);
  credits.restart(1, 12);
  EXPECT_EQ(grantFor(credits.takeGrants(), 1), 100u - 78u);
  credits.restart(3, 34);
  EXPECT_EQ(grantFor(credits.takeGrants(), 3), kUnboundedCredits);

  // However many pages come, a page keeps its least share (300 among 42 would be 7).
  for (PageId page = 10; page < 50; ++page) credits.open(page, true);
  EXPECT_EQ(credits.share(), 10u);
  EXPECT_EQ(credits.firstCredits(10), 10u);
}

// ---- the credits against a model of pages, their extensions and the pages' line
//
// Several pages come and go, are bounded or not, and their processes end and start again;
// each page's extension spends credits and sends requests, which reach the host one by one
// (the page's process names itself first, in order with them); the host holds requests in
// the pages' line, which refuses or evicts as it does; requests end; grants are taken (one
// pass of the loop) and reach the extensions late, or never (a process gone). Checked
// after every act:
//   - no request reaches the host beyond what its extension was granted (or held first);
//   - right after grants are taken, every bounded page's grant is the number heard plus its
//     share less what it holds, and every unbounded page's unbounded;
//   - once every grant has arrived, no page has credit that takes it past its share, so all
//     pages together can have no more than the bound in all on their way or in the host,
//     beyond what some held over a share that shrank under it ("overshoot") or spent of
//     their first credits;
//   - overshoot grows only as a share shrinks (a page opened or bounded) or from first
//     credits;
//   - while no page overshoots, the line takes every request that had credit;
//   - a settled bounded page holding nothing can send its whole share at once (an honest
//     page's few requests among hostile pages), and an unbounded one is never refused once
//     its grant arrived.
struct Model {
  struct Request {
    PageId page;
    std::uint64_t instance;
    std::uint64_t number;
  };
  struct PageModel {
    bool open = true;
    bool bounded = true;
    std::uint64_t instance = 0;
    PageCredit extension;
    bool granted = false;        // its extension heard a grant of the host's
    std::uint64_t mostGranted;   // the most it could spend on: first credits, then grants
    // The share the grant it spends on was worked out at (none for its first credits).
    std::size_t grantShare = SIZE_MAX;
    // Grants on their way to it, with the share each was worked out at.
    std::deque<std::pair<std::uint64_t, std::size_t>> grantsOnTheirWay;
    std::uint64_t heard = 0;     // the highest number of its process's the host heard
    std::deque<Request> toHost;  // requests, after the naming of their process
    // Requests of an earlier process of the page's still on their way: the host may hear
    // them, and drops them at once.
    std::deque<Request> stale;
    bool namingOnItsWay = false;
    std::vector<net::RequestLine::Ticket> held;  // in the host (0: answered outside the line)
  };

  net::RequestLine::Limits lineLimits;
  RequestCredits::Limits limits;
  RequestCredits credits;
  net::RequestLine line;
  std::map<PageId, PageModel> pages;
  std::map<net::RequestLine::Ticket, PageId> ticketPage;
  std::uint64_t nextInstance = 1;
  PageId nextPage = 1;

  Model(RequestCredits::Limits l, net::RequestLine::Limits lineL)
      : lineLimits(lineL), limits(l), credits(l), line(lineL) {}

  // A process for the page: started by the host's load, given the page's room then; or by
  // the engine on its own, holding the extension's own first credits.
  PageModel newProcess(PageId id, PageModel p, bool byTheHostsLoad) {
    p.instance = nextInstance++;
    const std::uint64_t first = byTheHostsLoad ? credits.firstCredits(id) : limits.first;
    p.extension = PageCredit(first);
    p.granted = false;
    p.mostGranted = first;
    p.grantShare = byTheHostsLoad && p.bounded ? credits.share() : SIZE_MAX;
    p.heard = 0;
    p.grantsOnTheirWay.clear();
    p.namingOnItsWay = true;
    return p;
  }

  void open(bool bounded, bool byTheHostsLoad) {
    const PageId id = nextPage++;
    credits.open(id, bounded);
    PageModel p;
    p.bounded = bounded;
    pages[id] = newProcess(id, std::move(p), byTheHostsLoad);
  }

  // The host ends one request it holds (its answer came, the page dropped it).
  void end(PageId id, std::size_t at) {
    PageModel& p = pages.at(id);
    const net::RequestLine::Ticket ticket = p.held[at];
    p.held.erase(p.held.begin() + static_cast<std::ptrdiff_t>(at));
    credits.ended(id);
    if (ticket == 0) return;
    ticketPage.erase(ticket);
    net::RequestLine::Moves moves;
    line.remove(ticket, moves);
    endRefused(moves);
  }
  void endRefused(const net::RequestLine::Moves& moves) {
    for (auto ticket : moves.refused) {
      const PageId owner = ticketPage.at(ticket);
      ticketPage.erase(ticket);
      auto& held = pages.at(owner).held;
      held.erase(std::find(held.begin(), held.end(), ticket));
      credits.ended(owner);
    }
  }

  void close(PageId id) {
    credits.close(id);
    PageModel& p = pages.at(id);
    p.open = false;
    p.toHost.clear();
    p.grantsOnTheirWay.clear();
    line.closePage(id);
    while (!p.held.empty()) end(id, p.held.size() - 1);  // the page went: its requests are dropped
  }

  // The page's process ends and another starts: what the old one held is dropped.
  void restartProcess(PageId id, bool byTheHostsLoad) {
    credits.suspend(id);
    PageModel& p = pages.at(id);
    while (!p.held.empty()) end(id, p.held.size() - 1);
    for (const Request& r : p.toHost) p.stale.push_back(r);
    p.toHost.clear();
    p = newProcess(id, std::move(p), byTheHostsLoad);
  }

  // What pages hold or have on their way past their shares; an unbounded page's requests
  // still in the line (from when it was bounded) count whole.
  std::size_t overshoot() const {
    std::size_t over = 0;
    for (const auto& [id, p] : pages) {
      if (!p.open) continue;
      if (!p.bounded) {
        over += static_cast<std::size_t>(std::count_if(p.held.begin(), p.held.end(), [](auto t) { return t != 0; }));
      } else if (p.held.size() + p.toHost.size() > credits.share()) {
        over += p.held.size() + p.toHost.size() - credits.share();
      }
    }
    return over;
  }
  void takeGrants() {
    for (const auto& [page, grant] : credits.takeGrants()) {
      auto& p = pages.at(page);
      EXPECT_TRUE(p.open);
      p.grantsOnTheirWay.push_back({grant, p.bounded ? credits.share() : SIZE_MAX});
    }
  }
};

TEST(RequestCredits, OverSeededSequencesNoPageGoesPastItsShareAndTheHonestOnesAlwaysGetIn) {
  for (std::uint32_t seed = 1; seed <= 120; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto chance = [&](unsigned inHundred) { return random() % 100 < inHundred; };
    RequestCredits::Limits limits{20 + random() % 60, 60 + random() % 200, random() % 16, 1 + random() % 24};
    net::RequestLine::Limits lineLimits;
    lineLimits.perHost = 2;
    lineLimits.perPage = 6;
    lineLimits.total = 8;
    lineLimits.ceiling = 12;
    // The line holds at least what the credits let the pages hold together (at most 12 open).
    lineLimits.outstanding = limits.outstanding;
    lineLimits.outstandingInAll = std::max<std::size_t>(limits.inAll, 12 * limits.leastShare);
    Model m(limits, lineLimits);
    const char* hosts[] = {"a", "b", "c"};
    for (int i = 0; i < 3; ++i) {
      const bool byTheHostsLoad = chance(50);
      m.open(true, byTheHostsLoad);
    }

    for (int act = 0; act < 3000; ++act) {
      std::vector<PageId> open;
      for (const auto& [id, p] : m.pages)
        if (p.open) open.push_back(id);
      const std::size_t overBefore = m.overshoot();
      bool sharesShrink = false;  // an act that may leave pages over a smaller share
      // An act that spent a page's own first credits, or a grant worked out at a larger
      // share than now (granted before the share shrank).
      bool spentAbove = false;
      const unsigned what = random() % 100;
      if (what < 3 && open.size() < 12) {
        const bool bounded = !chance(15);
        const bool byTheHostsLoad = chance(50);
        m.open(bounded, byTheHostsLoad);
        sharesShrink = true;
      } else if (what < 5 && open.size() > 1) {
        m.close(open[random() % open.size()]);
      } else if (what < 6 && !open.empty()) {
        // A page's policy changes (rarely: a view the component takes for its own page).
        const PageId id = open[random() % open.size()];
        auto& p = m.pages.at(id);
        if (p.toHost.empty() && chance(20)) {
          p.bounded = !p.bounded;
          m.credits.setBounded(id, p.bounded);
          sharesShrink = true;
        }
      } else if (what < 8 && !open.empty()) {
        const PageId id = open[random() % open.size()];
        const bool byTheHostsLoad = chance(50);
        m.restartProcess(id, byTheHostsLoad);
      } else if (what < 40 && !open.empty()) {
        // The page starts requests, a burst at a time, as a hostile creative does.
        const PageId id = open[random() % open.size()];
        auto& p = m.pages.at(id);
        for (unsigned n = 1 + random() % 16; n > 0; --n) {
          const std::uint64_t number = p.extension.spend();
          if (p.extension.granted() == kUnboundedCredits) {
            ASSERT_NE(number, 0u) << "an unbounded page refused";
          }
          if (number == 0) break;
          if (p.grantShare > m.credits.share()) spentAbove = true;
          p.toHost.push_back({id, p.instance, number});
        }
      } else if (what < 70 && !open.empty()) {
        // What one page sent reaches the host, a few at a time: first its process's naming,
        // then its requests.
        const PageId id = open[random() % open.size()];
        auto& p = m.pages.at(id);
        for (unsigned n = 1 + random() % 16; n > 0; --n) {
          if (!p.stale.empty() && chance(30)) {
            const Model::Request r = p.stale.front();
            p.stale.pop_front();
            m.credits.heard(id, r.instance, r.number);
            m.credits.began(id);
            m.credits.ended(id);
            continue;
          }
          if (p.namingOnItsWay) {
            p.namingOnItsWay = false;
            m.credits.restart(id, p.instance);
            m.takeGrants();  // the engine tells a page that named itself at once
            continue;
          }
          if (p.toHost.empty()) break;
          // No page past its share, this request counted where it is: the line takes it.
          const bool allWithin = m.overshoot() == 0;
          const Model::Request r = p.toHost.front();
          p.toHost.pop_front();
          ASSERT_LE(r.number, p.mostGranted) << "a request beyond the page's grants reached the host";
          m.credits.heard(id, r.instance, r.number);
          p.heard = std::max(p.heard, r.number);
          if (chance(10)) continue;  // answered without the host
          m.credits.began(id);
          if (!p.bounded) {
            p.held.push_back(0);  // the component's own page's never wait
            continue;
          }
          net::RequestLine::Moves moves;
          const auto [ticket, running] = m.line.add(id, hosts[random() % 3], 0, moves);
          (void)running;
          if (allWithin) {
            EXPECT_NE(ticket, 0u) << "the line refused a request that had credit";
            EXPECT_TRUE(moves.refused.empty()) << "the line evicted while no page was past its share";
          }
          p.held.push_back(ticket);
          if (ticket != 0) {
            m.ticketPage[ticket] = id;
          } else {
            m.end(id, p.held.size() - 1);  // refused: its owner fails it at once
          }
          m.endRefused(moves);
        }
      } else if (what < 86) {
        // Some requests end.
        std::vector<PageId> holding;
        for (PageId id : open)
          if (!m.pages.at(id).held.empty()) holding.push_back(id);
        if (!holding.empty()) {
          const PageId id = holding[random() % holding.size()];
          m.end(id, random() % m.pages.at(id).held.size());
        }
      } else if (what < 93) {
        // A pass of the loop: the grants that changed are told; checked right then.
        m.takeGrants();
        for (PageId id : open) {
          const auto& p = m.pages.at(id);
          if (!m.pages.at(id).open || p.namingOnItsWay) continue;
          ASSERT_EQ(m.credits.heldBy(id), p.held.size());
          ASSERT_EQ(m.credits.heardFrom(id), p.heard);
          if (!p.bounded) {
            EXPECT_EQ(m.credits.toldTo(id), kUnboundedCredits);
            continue;
          }
          const std::size_t share = m.credits.share();
          EXPECT_EQ(m.credits.toldTo(id), p.heard + (p.held.size() < share ? share - p.held.size() : 0)) << "page " << id;
        }
      } else {
        // Grants arrive at some pages.
        for (PageId id : open) {
          auto& p = m.pages.at(id);
          if (p.grantsOnTheirWay.empty() || chance(30)) continue;
          const auto [grant, share] = p.grantsOnTheirWay.front();
          p.grantsOnTheirWay.pop_front();
          p.extension.grant(grant);
          p.granted = true;
          p.grantShare = share;
          p.mostGranted = std::max(p.mostGranted, grant);
        }
      }

      // After every act.
      for (PageId id : open) {
        if (!m.pages.count(id) || !m.pages.at(id).open) continue;
        const auto& p = m.pages.at(id);
        EXPECT_LE(p.extension.sent(), p.mostGranted);
      }
      const std::size_t overAfter = m.overshoot();
      if (!sharesShrink && !spentAbove) {
        EXPECT_LE(overAfter, overBefore) << "act " << act;
      }
      if (::testing::Test::HasFailure()) return;
    }

    // Settled: every naming heard, every grant told and arrived.
    for (auto& [id, p] : m.pages) {
      if (!p.open || !p.namingOnItsWay) continue;
      p.namingOnItsWay = false;
      m.credits.restart(id, p.instance);
    }
    for (auto& [id, p] : m.pages) {
      if (!p.open) continue;
      while (!p.toHost.empty()) {
        const Model::Request r = p.toHost.front();
        p.toHost.pop_front();
        m.credits.heard(id, r.instance, r.number);
        m.credits.began(id);
        p.held.push_back(0);
      }
    }
    // A page holding nothing can send its whole share at once.
    m.takeGrants();
    std::size_t potential = 0, shares = 0, over = 0;
    for (auto& [id, p] : m.pages) {
      if (!p.open) continue;
      while (!p.grantsOnTheirWay.empty()) {
        p.extension.grant(p.grantsOnTheirWay.front().first);
        p.grantsOnTheirWay.pop_front();
      }
      if (!p.bounded) {
        EXPECT_EQ(p.extension.granted(), kUnboundedCredits);
        continue;
      }
      const std::size_t share = m.credits.share();
      const std::size_t spendable =
          p.extension.granted() > p.extension.sent() ? p.extension.granted() - p.extension.sent() : 0;
      // No credit takes a page past its share; one under it may go right up to it.
      EXPECT_EQ(p.held.size() + spendable, std::max(p.held.size(), share)) << "page " << id;
      potential += p.held.size() + spendable;
      shares += share;
      over += p.held.size() > share ? p.held.size() - share : 0;
    }
    const std::size_t bound =
        std::max({limits.inAll, m.credits.boundedPages() * std::max<std::size_t>(1, limits.leastShare)});
    EXPECT_LE(shares, bound);
    EXPECT_LE(potential, bound + over);
  }
}

}  // namespace
}  // namespace wv_engine
