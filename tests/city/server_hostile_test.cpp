// Hostile players against the server: one that sends well-formed messages of every kind with
// every field at the edge of its range, before and after its welcome, then unreliable
// messages of every type with edge bodies, and one that never
// acknowledges anything while the server keeps sending. Each is closed with a reason a
// session may end with, or kept within its ceilings; a bystander keeps playing all along, and
// the process's resident memory stays bounded.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "server_fixture.h"

namespace {

using servertest::client;
using servertest::fixture;
namespace pb = google::protobuf;

// How far resident memory may grow in one of these tests. AddressSanitizer keeps freed blocks
// in its quarantine (256 MB by default), so there the bound only catches runaway growth.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t residentSlack = 512u * 1024 * 1024;
#else
constexpr std::size_t residentSlack = 64u * 1024 * 1024;
#endif

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Sets every field of m, nested messages to a depth of three, to the top of its range (high)
// or the bottom (low); repeated fields get several elements. Texts stay valid UTF-8, so the
// message is well-formed, only its values are out of any sane range.
void fillEdge(pb::Message& m, bool high, int depth = 0) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  const std::string text = high ? [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "\u00fc";
    return s;
  }()
                                : std::string("\n\x01 =\"\\");
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (f->is_map()) {
      // Map entries go in as the bytes they are on the wire: reflection's map handling is not
      // for building maps this way.
      for (int k = 0; k < 8; ++k) {
        std::unique_ptr<pb::Message> entry(
            pb::MessageFactory::generated_factory()->GetPrototype(f->message_type())->New());
        fillEdge(*entry, high, depth + 1);
        const pb::FieldDescriptor* key = entry->GetDescriptor()->field(0);
        if (key->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING)  // entries of keys of their own
          entry->GetReflection()->SetString(entry.get(), key, text + static_cast<char>('a' + k));
        r->MutableUnknownFields(&m)->AddLengthDelimited(f->number(), entry->SerializeAsString());
      }
      continue;
    }
    const int n = f->is_repeated() ? 8 : 1;
    for (int k = 0; k < n; ++k) {
      const bool rep = f->is_repeated();
      switch (f->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_INT32: {
          const std::int32_t v = high ? INT32_MAX : INT32_MIN;
          rep ? r->AddInt32(&m, f, v) : r->SetInt32(&m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_INT64: {
          const std::int64_t v = high ? INT64_MAX : INT64_MIN;
          rep ? r->AddInt64(&m, f, v) : r->SetInt64(&m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_UINT32: {
          const std::uint32_t v = high ? UINT32_MAX : 0;
          rep ? r->AddUInt32(&m, f, v) : r->SetUInt32(&m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_UINT64: {
          const std::uint64_t v = high ? UINT64_MAX : 0;
          rep ? r->AddUInt64(&m, f, v) : r->SetUInt64(&m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_DOUBLE: {
          const double v = high ? DBL_MAX : std::numeric_limits<double>::quiet_NaN();
          rep ? r->AddDouble(&m, f, v) : r->SetDouble(&m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_FLOAT: {
          const float v = high ? FLT_MAX : -std::numeric_limits<float>::infinity();
          rep ? r->AddFloat(&m, f, v) : r->SetFloat(&m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_BOOL: rep ? r->AddBool(&m, f, true) : r->SetBool(&m, f, true); break;
        case pb::FieldDescriptor::CPPTYPE_ENUM: {
          const int v = high ? INT32_MAX : -1;  // no value the enumeration names
          rep ? r->AddEnumValue(&m, f, v) : r->SetEnumValue(&m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_STRING: rep ? r->AddString(&m, f, text) : r->SetString(&m, f, text); break;
        case pb::FieldDescriptor::CPPTYPE_MESSAGE:
          if (depth < 3) fillEdge(rep ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f), high, depth + 1);
          break;
      }
    }
  }
}

// Every case of the envelope, each with its fields at the top and at the bottom of their range.
std::vector<std::pair<std::string, kiv::city::CityReliable>> edgeMessages() {
  std::vector<std::pair<std::string, kiv::city::CityReliable>> out;
  const pb::OneofDescriptor* msg = kiv::city::CityReliable::descriptor()->FindOneofByName("msg");
  for (int i = 0; i < msg->field_count(); ++i) {
    for (bool high : {true, false}) {
      kiv::city::CityReliable m;
      fillEdge(*m.GetReflection()->MutableMessage(&m, msg->field(i)), high);
      kiv::city::CityReliable back;  // well-formed: it parses, map entries and all
      EXPECT_TRUE(back.ParseFromString(m.SerializeAsString())) << msg->field(i)->name();
      if (msg->field(i)->name() == "respect") {
        EXPECT_EQ(back.respect().gangs_size(), 8);
      }
      out.emplace_back(msg->field(i)->name() + (high ? " high" : " low"), std::move(m));
    }
  }
  return out;
}

// How a session ended, from the log lines written since `from`: "" when it did not.
std::string endedWith(const fixture& fx, std::size_t from) {
  const std::string log = fx.sink->text().substr(from);
  if (auto at = log.find("msg=\"player rejected\""); at != std::string::npos) return "rejected";
  auto at = log.find("msg=\"player left\"");
  if (at == std::string::npos) return "dropped silently";
  auto why = log.find("why=", at);
  std::string v = log.substr(why + 4, log.find('\n', why) - why - 4);
  if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

TEST(Hostile, EdgeValuesOfEveryMessageCloseOrAreIgnored) {
  fixture fx;
  client bystander = fx.join("bystander");
  const std::size_t rss0 = residentBytes();
  int snapshots = 0, ticks = 0, closed = 0, sent = 0;
  auto play = [&] {
    fx.tick();
    fx.pump();
    ++ticks;
    snapshots += static_cast<int>(bystander.listen(fx.now()).snapshots.size());
    fx.send(bystander);
  };
  int joins = 0;
  for (bool welcomed : {false, true}) {
    for (const auto& [name, m] : edgeMessages()) {
      SCOPED_TRACE(name + (welcomed ? " after the welcome" : " before it"));
      client h = welcomed ? fx.join("hostile" + std::to_string(joins++)) : fx.open();
      if (!welcomed) play();
      if (welcomed) {
        ASSERT_TRUE(h.conn->wasWelcomed());
      }
      const std::size_t mark = fx.sink->text().size();
      fx.sendReliable(h, m);
      ++sent;
      // The rest of a message longer than a datagram, then a few ticks for what it starts.
      for (int more = 0; more < 256 && h.ep.Due(fx.now()); ++more) fx.send(h);
      EXPECT_FALSE(h.ep.Due(fx.now()));
      for (int t = 0; t < 3; ++t) play();
      if (!fx.srv->connected(h.ss)) {
        ++closed;
        const std::string why = endedWith(fx, mark);
        // A welcomed player's end is logged with its reason; an unwelcomed one may only be
        // rejected (or dropped without a word, as every unwelcomed session is).
        if (welcomed) {
          EXPECT_TRUE(why == "bad message" || why == "bad packet" || why == "rejected") << why;
        } else {
          EXPECT_TRUE(why == "rejected" || why == "dropped silently") << why;
        }
        EXPECT_TRUE(h.conn->closed());
      } else {
        h.listen(fx.now());
        fx.srv->drop(h.ss, "closed");
      }
      ASSERT_TRUE(fx.srv->connected(bystander.ss));
    }
  }
  // Unreliable messages of every type, inputs among them, empty, claiming more inputs than
  // they hold or the most there may be, and with every byte at its top.
  const std::vector<std::vector<std::uint8_t>> bodies = {
      {}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, std::vector<std::uint8_t>(9 + 3 * 16, 0xff), [] {
        std::vector<std::uint8_t> b(9 + 3 * 16, 0x80);
        b[8] = 16;
        return b;
      }()};
  client h = fx.join("hostile" + std::to_string(joins++));
  for (int type = 0; type < 256; ++type) {
    for (const auto& body : bodies) {
      SCOPED_TRACE("unreliable type " + std::to_string(type) + ", " + std::to_string(body.size()) + " bytes");
      const std::size_t mark = fx.sink->text().size();
      const transport::Message m{static_cast<std::uint8_t>(type), body};
      fx.send(h, std::span(&m, 1));
      ++sent;
      play();
      if (fx.srv->connected(h.ss)) continue;
      ++closed;
      const std::string why = endedWith(fx, mark);
      EXPECT_EQ(why, "bad packet");
      h = fx.join("hostile" + std::to_string(joins++));
    }
  }
  ASSERT_TRUE(fx.srv->connected(bystander.ss));
  EXPECT_GE(snapshots, ticks / 3 - 1);  // one every snapshot_every ticks, throughout
  const std::size_t rss1 = residentBytes();
  std::printf("%d edge messages, %d sessions closed, resident %zu KiB before, %zu KiB after\n", sent, closed,
              rss0 / 1024, rss1 / 1024);
  EXPECT_LT(rss1, rss0 + residentSlack);
}

TEST(Hostile, APeerThatNeverAcknowledgesIsHeldToItsCeilings) {
  fixture fx;
  client bystander = fx.join("bystander");
  client deaf = fx.join("deaf");
  bystander.listen(fx.now());
  const std::string notice(1000, 'n');
  const std::size_t rss0 = residentBytes();
  int snapshots = 0, droppedAt = -1;
  std::size_t peak = rss0;
  // Thirty seconds of notices to everyone, five a tick: the deaf peer sends its inputs and
  // reads what comes, but acknowledges nothing of it.
  for (int t = 0; t < 900; ++t) {
    for (int k = 0; k < 5; ++k) fx.srv->tellAll("%s", notice);
    fx.tick();
    fx.pump();
    snapshots += static_cast<int>(bystander.listen(fx.now()).snapshots.size());
    fx.send(bystander);
    if (fx.srv->connected(deaf.ss)) {
      deaf.conn->take();  // read, never taken in: its endpoint acknowledges nothing
      fx.send(deaf);
    } else if (droppedAt < 0) {
      droppedAt = t;
    }
    fx.clock.advance(fx.srv->cfg.Tick());
    if (t % 100 == 0) peak = std::max(peak, residentBytes());
  }
  // The outbox has its ceiling: past it the session ends as one whose stream is broken.
  EXPECT_FALSE(fx.srv->connected(deaf.ss));
  EXPECT_TRUE(fx.logged("why=\"bad packet\"")) << fx.sink->text();
  EXPECT_TRUE(fx.srv->connected(bystander.ss));
  EXPECT_GE(snapshots, 900 / 3 - 1);
  std::printf("closed at tick %d; resident %zu KiB before, %zu KiB at the peak\n", droppedAt, rss0 / 1024,
              peak / 1024);
  EXPECT_LT(peak, rss0 + residentSlack);
}

}  // namespace
