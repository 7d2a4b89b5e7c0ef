// A remote station's packets put in order for one client: gaps fetched from
// the station's buffer, forged and stale messages refused, every packet that
// cannot be recovered counted by its cause. One table of what arrives and
// what the client must see.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "driver/remote/resequence.h"

namespace {

using zebdrv::Resequencer;

// The client's side: what it was handed, and what it was told.
struct Seen : Resequencer::Client {
  // While false, Deliver refuses each packet, as a client with a full queue would.
  bool room = true;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> delivered;  // session, number
  std::vector<std::int64_t> times;
  std::uint64_t lost[6] = {};  // queue full, station buffer, gap, malformed, forged, at the station
  std::vector<std::string> warnings;

  bool Deliver(std::uint32_t session, std::uint64_t number, std::int64_t station_ns,
               const zebwire::Bytes& bytes) override {
    // A refused packet leaves no trace in either list, so delivered holds only what the client
    // took.
    if (!room) return false;
    EXPECT_EQ(bytes, (zebwire::Bytes{static_cast<std::uint8_t>(number)})) << "the packet's own bytes";
    delivered.emplace_back(session, number);
    times.push_back(station_ns);
    return true;
  }
  void CountLoss(ZebLossCause cause, std::uint64_t count) override { lost[cause] += count; }
  void Warn(const std::string& text) override { warnings.push_back(text); }
};

// Packets numbered first.. of a session, each one byte (its number), the
// batch at `stamp` and each packet 1 µs after the one before.
zebwire::Packets Batch(std::uint32_t session, std::uint64_t first, std::uint64_t count, std::uint64_t stamp = 1000) {
  zebwire::Packets batch{session, first, stamp, {}};
  for (std::uint64_t i = 0; i < count; ++i) {
    // The offset is in nanoseconds, 1000 for each step. The byte is the low one of the number, so
    // packet 1000 carries 232, and Deliver can check that number and contents still belong
    // together.
    batch.packets.push_back({static_cast<std::uint32_t>(i * 1000), {static_cast<std::uint8_t>(first + i)}});
  }
  return batch;
}

// published is how many packets the station has numbered so far, and so also the number its next
// packet gets: Info(7, 1000) lets a client start with packet 1000.
zebwire::Info Info(std::uint32_t session, std::uint64_t published, std::uint64_t station_lost = 0) {
  zebwire::Info info;
  info.session = session;
  info.packets = published;
  info.driver_drops = station_lost;
  return info;
}

// The station's answer: what it keeps from `oldest`, its next number, and
// `count` packets from `first`.
zebwire::Fetched Answer(std::uint64_t oldest, std::uint64_t next, std::uint32_t session, std::uint64_t first,
                        std::uint64_t count) {
  return {oldest, next, Batch(session, first, count)};
}

using Step = std::function<void(Resequencer&, Seen&)>;
// Each step is built while the table is made and run later, so it captures its arguments by value.
Step InfoOf(std::uint32_t session, std::uint64_t published, std::uint64_t station_lost = 0) {
  return [=](Resequencer& r, Seen&) { r.Info(Info(session, published, station_lost)); };
}
Step LiveOf(std::uint32_t session, std::uint64_t first, std::uint64_t count) {
  return [=](Resequencer& r, Seen&) { r.Live(Batch(session, first, count)); };
}
// Sends the fetch the resequencer asks for, which must be `wanted`.
Step FetchOf(zebwire::Fetch wanted) {
  return [=](Resequencer& r, Seen&) {
    // A mismatch fails the test but leaves only this step: Sent is then not called and the case
    // runs on.
    ASSERT_EQ(r.NextFetch(), std::optional<zebwire::Fetch>(wanted));
    // Marks the fetch as out; the answer comes in a later step, so live packets can be put in
    // between.
    r.Sent();
  };
}
Step Answered(zebwire::Fetched fetched) {
  return [=](Resequencer& r, Seen&) { r.Fetched(fetched); };
}
Step Room(bool room) {
  return [=](Resequencer&, Seen& seen) { seen.room = room; };
}
Step GiveUp() {
  return [](Resequencer& r, Seen&) { r.GiveUp(); };
}

using Numbers = std::vector<std::pair<std::uint32_t, std::uint64_t>>;
// The end is left out: Numbered(7, 0, 5) is packets 0 to 4.
Numbers Numbered(std::uint32_t session, std::uint64_t from, std::uint64_t to) {
  Numbers numbers;
  for (std::uint64_t n = from; n < to; ++n) numbers.emplace_back(session, n);
  return numbers;
}
Numbers operator+(Numbers a, const Numbers& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The highest 64-bit value. As a fetch's end is exclusive, kLast - 1 is the highest number a fetch
// can reach.
constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();

struct Case {
  const char* name;
  std::vector<Step> steps;
  Numbers delivered;
  std::vector<std::uint64_t> lost;  // by cause, as Seen::lost
  bool warned = false;
  // Checked in every case: left at nullopt, it requires that nothing remains to be fetched.
  std::optional<zebwire::Fetch> then_fetch = std::nullopt;  // what it asks for at the end
};

// A jump within the number range is settled by asking: the resequencer fetches everything up to
// it, and the station's next number in the answer decides. With 4 as the next number, packet 1002
// cannot exist yet and counts as forged, and delivery goes on from 4. A jump seen while a fetch
// was out may be newer than the answer, so it is kept and asked for next, as {7, 4, 6}.
TEST(Resequencer, EveryArrivalEndsInOrderedPacketsAndCountedLosses) {
  // Some counts traced: a fetch of packets 1 to 100 answered from 60 on loses 1 to 59, so 59. A
  // restart after 0 and 1 with five published loses 2, 3 and 4. Giving up with 0 delivered and 10
  // and 11 waiting counts 1 to 11 as the gap, those two included, and goes on at 12. The station's
  // own losses count from its first info: 4, then 9, makes 5. A forged or stale batch counts as
  // one, whatever its size.
  const Case cases[] = {
      {"an unbroken run", {InfoOf(7, 0), LiveOf(7, 0, 3), LiveOf(7, 3, 2)}, Numbered(7, 0, 5), {0, 0, 0, 0, 0, 0}},
      {"a client joining mid-session starts with the first live batch",
       {InfoOf(7, 1000), LiveOf(7, 1000, 2), LiveOf(7, 1002, 1)},
       Numbered(7, 1000, 1003),
       {0, 0, 0, 0, 0, 0}},
      {"packets before the station's info are not judged",
       {LiveOf(7, 0, 2), InfoOf(7, 2), LiveOf(7, 2, 2)},
       Numbered(7, 2, 4),
       {0, 0, 0, 0, 0, 0}},
      {"a gap is fetched and delivered in order before what follows it",
       {InfoOf(7, 0), LiveOf(7, 0, 2), LiveOf(7, 5, 2), FetchOf({7, 2, 7}), Answered(Answer(0, 7, 7, 2, 5)),
        LiveOf(7, 7, 1)},
       Numbered(7, 0, 8),
       {0, 0, 0, 0, 0, 0}},
      {"an answer cut short is asked on from where it ends",
       {InfoOf(7, 0), LiveOf(7, 0, 1), LiveOf(7, 9, 1), FetchOf({7, 1, 10}), Answered(Answer(0, 10, 7, 1, 4))},
       Numbered(7, 0, 5),
       {0, 0, 0, 0, 0, 0},
       false,
       zebwire::Fetch{7, 5, 10}},
      {"a forged jump is exposed by the station's answer and delivery goes on",
       {InfoOf(7, 0), LiveOf(7, 0, 2), LiveOf(7, 1002, 1), FetchOf({7, 2, 1003}), LiveOf(7, 2, 2),
        Answered(Answer(0, 4, 7, 2, 2)), LiveOf(7, 4, 1)},
       Numbered(7, 0, 5),
       {0, 0, 0, 0, 1, 0}},
      {"a jump to the end of the numbers neither wraps nor stops delivery",
       {InfoOf(7, 0), LiveOf(7, 0, 1), LiveOf(7, kLast - 1, 5), LiveOf(7, kLast - 1, 1), LiveOf(7, 1, 1),
        FetchOf({7, 2, kLast}), Answered(Answer(0, 2, 7, 2, 0)), LiveOf(7, 2, 1)},
       Numbered(7, 0, 3),
       {0, 0, 0, 0, 2, 0}},
      {"a jump that arrives while a fetch is out is judged by the next answer",
       {InfoOf(7, 0), LiveOf(7, 0, 1), LiveOf(7, 3, 1), FetchOf({7, 1, 4}), LiveOf(7, 4, 2),
        Answered(Answer(0, 4, 7, 1, 3))},
       Numbered(7, 0, 4),
       {0, 0, 0, 0, 0, 0},
       false,
       zebwire::Fetch{7, 4, 6}},
      {"numbers from the past are counted and ignored",
       {InfoOf(7, 0), LiveOf(7, 0, 3), LiveOf(7, 1, 1), LiveOf(7, 3, 1)},
       Numbered(7, 0, 4),
       {0, 0, 0, 0, 1, 0}},
      {"another session on the packets topic is reported and ignored",
       {InfoOf(7, 0), LiveOf(7, 0, 1), LiveOf(9, 0, 1), LiveOf(9, 1, 1), LiveOf(7, 1, 1)},
       Numbered(7, 0, 2),
       {0, 0, 0, 0, 2, 0},
       true},
      {"missed for longer than the station keeps: exactly those are lost",
       {InfoOf(7, 0), LiveOf(7, 0, 1), LiveOf(7, 100, 1), FetchOf({7, 1, 101}), Answered(Answer(60, 101, 7, 60, 41))},
       Numbered(7, 0, 1) + Numbered(7, 60, 101),
       {0, 59, 0, 0, 0, 0}},
      {"a restarted station: the rest of the old session is lost, the new one comes from its start",
       {InfoOf(7, 0), LiveOf(7, 0, 2), InfoOf(7, 5), InfoOf(8, 3), FetchOf({8, 0, 3}), Answered(Answer(0, 3, 8, 0, 3))},
       Numbered(7, 0, 2) + Numbered(8, 0, 3),
       {0, 0, 3, 0, 0, 0}},
      {"a session seen before is a second station under the same name",
       {InfoOf(7, 0), InfoOf(8, 0), LiveOf(8, 0, 1), InfoOf(7, 9), LiveOf(8, 1, 1)},
       Numbered(8, 0, 2),
       {0, 0, 0, 0, 1, 0},
       true},
      {"a client without room loses nothing: what did not fit is fetched later",
       {InfoOf(7, 0), Room(false), LiveOf(7, 0, 3), Room(true), FetchOf({7, 0, 3}), Answered(Answer(0, 3, 7, 0, 3)),
        LiveOf(7, 3, 1)},
       Numbered(7, 0, 4),
       {0, 0, 0, 0, 0, 0}},
      {"a station that does not answer: what is missing is a gap and delivery goes on",
       {InfoOf(7, 0), LiveOf(7, 0, 1), LiveOf(7, 10, 2), GiveUp(), LiveOf(7, 12, 1)},
       Numbered(7, 0, 1) + Numbered(7, 12, 13),
       {0, 0, 11, 0, 0, 0}},
      {"what the station itself lost is counted as its info tells",
       {InfoOf(7, 0, 4), LiveOf(7, 0, 1), InfoOf(7, 1, 4), InfoOf(7, 1, 9)},
       Numbered(7, 0, 1),
       {0, 0, 0, 0, 0, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, and made before the resequencer so that it outlives it.
    Seen seen;
    Resequencer resequencer(seen);
    for (const Step& step : c.steps) step(resequencer, seen);
    EXPECT_EQ(seen.delivered, c.delivered);
    EXPECT_EQ(std::vector<std::uint64_t>(seen.lost, seen.lost + 6), c.lost);
    EXPECT_EQ(!seen.warnings.empty(), c.warned);
    EXPECT_EQ(resequencer.NextFetch(), c.then_fetch);
  }
}

// Each packet keeps the station's time of its own: the batch's stamp and
// its offset, whether it came live or from the buffer.
TEST(Resequencer, EachPacketKeepsItsOwnStationTime) {
  Seen seen;
  Resequencer resequencer(seen);
  resequencer.Info(Info(7, 0));
  resequencer.Live(Batch(7, 0, 2, 5'000'000'000));
  // Packet 4 comes before 2 and 3, so it is not delivered yet, and its stamp of 9 s appears
  // nowhere in the result; the answer brings 4 again with the others.
  resequencer.Live(Batch(7, 4, 1, 9'000'000'000));
  resequencer.Sent();
  // Answers for 2, 3 and 4 with a stamp of 7 s; their offsets of 0, 1000 and 2000 ns give the last
  // three times expected.
  resequencer.Fetched({0, 5, Batch(7, 2, 3, 7'000'000'000)});
  EXPECT_EQ(seen.times, (std::vector<std::int64_t>{5'000'000'000, 5'000'001'000, 7'000'000'000, 7'000'001'000,
                                                   7'000'002'000}));
}

}  // namespace
