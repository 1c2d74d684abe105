/*
 * Plays one client from dial to summary on a single thread. The loop in run() sends when a send is
 * due and otherwise blocks in a read until the next send or the end of the run. Received datagrams
 * pass through the transport endpoint, and what comes out updates the summary, the snapshot view
 * and the script's inbox, which the next send() reads to choose its input and acknowledgement. The
 * welcome is the turning point: before it datagrams carry no input, after it each carries one
 * input message. The rest turns messages and summaries into text lines.
 */
#include "bot/bot.h"

#include <google/protobuf/text_format.h>

#include <array>
#include <cmath>
#include <optional>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "bot/drive.h"
#include "bot/script.h"
#include "net/udp.h"
#include "pb/city.pb.h"
#include "transport/endpoint.h"
#include "wire/snapshot.h"

namespace bot {
namespace {

using Clock = base::Steady;

// Upper limit only: run() takes the shorter of this and the run's duration, so a 2 s run dials for
// at most 2 s.
constexpr auto kDialTimeout = std::chrono::seconds(5);
// Before the welcome the bot still acknowledges the server's reliable pieces this often.
constexpr auto kIdleSend = std::chrono::milliseconds(50);
// Inputs repeated in each message: a lost datagram costs nothing while the next arrives.
constexpr std::size_t kInputsPerMessage = 4;
// Input send times remembered for the round-trip measure (inputs go out 30 a second).
constexpr std::size_t kSentTimes = 256;
constexpr std::size_t kReadBytes = 2048;

// State of one connection, used for a single run(). The options, printer and progress are held by
// reference and must outlive it.
class Bot {
 public:
  Bot(const Options& o, int index, Printer& events, Progress& progress)
      : opts_(o), index_(index), events_(events), progress_(progress) {}

  Summary run(const net::Context& ctx, std::stop_token stop);

 private:
  void say(std::string_view text) { events_.line(base::format("bot %d: %s", index_, std::string(text))); }
  bool hello(Clock::time_point now);
  void onDatagram(Clock::time_point now, std::span<const std::uint8_t> d);
  void onReliable(std::span<const std::uint8_t> payload);
  void onSnapshot(Clock::time_point now, std::span<const std::uint8_t> body);
  void send(Clock::time_point now);
  // One input tick of the script; the input it chose.
  wire::Input play(Clock::time_point now);
  void scriptEnded(Status st, const std::string& why);

  const Options& opts_;
  int index_;
  Printer& events_;
  Progress& progress_;
  Summary sum_;
  std::shared_ptr<net::Conn> conn_;
  transport::Endpoint ep_;
  wire::SnapshotReader reader_;
  wire::SnapshotView view_;
  // Distinct ids over the whole run; its size becomes the summary's entity count.
  std::unordered_set<std::uint32_t> seen_;
  std::vector<wire::Input> recent_;  // newest last
  // Number of the next input to send. It starts at 1 because onSnapshot() reads an AckInput of 0
  // as no input acknowledged.
  std::uint32_t nextInput_ = 1;
  // The newest input whose round trip was measured, and the tick of the last snapshot that
  // decoded, which goes back to the server in each input message.
  std::uint32_t lastAck_ = 0, lastTick_ = 0;
  // A ring indexed by input number modulo its size, so input 300 reuses the slot of input 44.
  std::array<Clock::time_point, kSentTimes> sentAt_{};
  double rttSum_ = 0;
  std::uint64_t rttCount_ = 0;
  bool rejected_ = false;
  unsigned tickRate_ = 30;
  std::optional<Drive> drive_;
  Clock::time_point driveStart_{};
  std::vector<std::uint8_t> body_;
  // The script and what its steps read: every message since the welcome, the cars driven.
  std::optional<Script> script_;
  bool scriptDone_ = false;
  // Set by the first decoded snapshot; until then play() hands the script a null view.
  bool snapped_ = false;
  std::vector<kiv::city::CityReliable> inbox_;
  std::size_t matched_ = 0;
  std::unordered_set<std::uint32_t> drove_;
};

// Drive and script are parsed before dialling, so bad text ends the run without opening a
// connection. Early returns leave welcomed false and the cause in reason.
Summary Bot::run(const net::Context& ctx, std::stop_token stop) {
  // Adding the index gives each bot its own walk: with seed 1, bot 0 uses 1 and bot 2 uses 3.
  auto drive = Drive::parse(opts_.drive, static_cast<std::uint64_t>(opts_.seed) + static_cast<std::uint64_t>(index_));
  if (!drive) {
    sum_.reason = drive.error().text();
    return sum_;
  }
  drive_ = std::move(*drive);
  if (!opts_.script.empty()) {
    auto sc = Script::parse(opts_.script, opts_.map.get());
    if (!sc) {
      sum_.reason = sc.error().text();
      return sum_;
    }
    script_ = std::move(*sc);
  }
  auto addr = net::resolveUdp(opts_.addr);
  if (!addr) {
    sum_.reason = "resolve address: " + addr.error().text();
    return sum_;
  }
  // The handshake counts against the run's time too.
  const auto dialFor = std::min<base::Duration>(kDialTimeout, base::seconds(opts_.duration));
  auto conn = net::dial(*addr, ctx, Clock::now() + dialFor, stop);
  if (!conn) {
    sum_.reason = "connect: " + conn.error().text();
    say(sum_.reason);
    return sum_;
  }
  conn_ = *conn;
  // The loop never tests the stop token: a stop closes the connection, and the failing read ends
  // the loop. The callback uses conn_, so it is registered only once conn_ is set; if stop was
  // already requested it runs right here.
  std::stop_callback onStop(stop, [this] { conn_->close(); });
  // Taken after the dial, so the end of the run and the endpoint's clock both count from here.
  auto start = Clock::now();
  ep_ = transport::Endpoint(start);
  if (!hello(start)) return sum_;
  const auto end = start + base::seconds(opts_.duration);
  auto nextSend = start;
  std::vector<std::uint8_t> buf(kReadBytes);
  while (!rejected_ && !scriptDone_) {
    auto now = Clock::now();
    if (now >= end) break;
    if (now >= nextSend) {
      send(now);
      // Counted from now and not from the missed due time, so a late send is not followed by a
      // burst. At 30 ticks a second the gap is 33,333,333 ns.
      nextSend = now + (sum_.welcomed ? std::chrono::nanoseconds(1'000'000'000 / std::max(1u, tickRate_))
                                      : std::chrono::duration_cast<std::chrono::nanoseconds>(kIdleSend));
    }
    // Wakes the read for whichever comes first, the next send or the end, even when nothing
    // arrives.
    conn_->setReadDeadline(std::min(nextSend, end));
    auto n = conn_->read(buf);
    if (n) {
      onDatagram(Clock::now(), {buf.data(), *n});
      continue;
    }
    // The ordinary way to reach the next send: the deadline passed with no datagram.
    if (base::is(n.error(), net::ErrTimeout)) continue;
    // A reason that is already set is kept, since it is closer to the cause than the closed
    // connection.
    if (!sum_.welcomed && sum_.reason.empty()) sum_.reason = "connection ended: " + n.error().text();
    // An unfinished script counts as failed here, also when a stop closed the connection.
    // scriptEnded() sets scriptDone_, which keeps the check after the loop from reporting it
    // again.
    if (sum_.welcomed && script_ && !scriptDone_) scriptEnded(Status::failed, "connection ended");
    break;
  }
  if (!sum_.welcomed && sum_.reason.empty())
    sum_.reason = "no welcome within " + base::formatFloat(opts_.duration) + " s";
  if (sum_.welcomed && script_ && !scriptDone_)
    scriptEnded(Status::failed, "unfinished at -duration (" + base::formatFloat(opts_.duration) + " s)");
  conn_->close();
  // With no round trip measured the mean stays 0 and the division is skipped.
  if (rttCount_ > 0) sum_.rttMs = rttSum_ / static_cast<double>(rttCount_);
  sum_.entities = seen_.size();
  return sum_;
}

// Queues the hello as a reliable message and sends at once instead of waiting for the loop. The
// bot is not welcomed yet, so that first datagram has no input message.
bool Bot::hello(Clock::time_point now) {
  kiv::city::CityReliable msg;
  auto* h = msg.mutable_hello();
  h->set_token(opts_.token);
  h->set_protocol(static_cast<std::uint32_t>(opts_.protocol));
  h->set_map_id(opts_.mapId);
  h->set_name(opts_.name);
  h->set_vehicle(opts_.vehicle);
  h->set_spread(opts_.spread);
  h->set_on_foot(opts_.onFoot);
  h->set_tutorial(opts_.tutorial);
  h->set_lang(opts_.lang);
  h->set_campaign(opts_.campaign);
  std::string bytes;
  if (!msg.SerializeToString(&bytes) || !ep_.SendReliable(bytes)) {
    sum_.reason = "encode hello";
    return false;
  }
  send(now);
  return true;
}

// Builds and writes one datagram. Before the welcome it still goes out, with an empty unreliable
// part, so the endpoint can send its own acknowledgements and reliable data.
void Bot::send(Clock::time_point now) {
  // Declared outside the branch because the span below points into it until Build() has run.
  std::array<transport::Message, 1> input{};
  std::span<const transport::Message> unreliable;
  if (sum_.welcomed) {
    // A script replaces the drive entirely. play() may also queue reliable messages, so it has to
    // run before Build().
    recent_.push_back(script_ ? play(now) : drive_->at(std::chrono::duration<double>(now - driveStart_).count()));
    if (recent_.size() > kInputsPerMessage) recent_.erase(recent_.begin());
    wire::InputMsg msg;
    msg.Newest = nextInput_;
    msg.AckSnapshot = lastTick_;
    // recent_ is newest last and the message is newest first, hence the reverse walk. With
    // nextInput_ at 7 the message says Newest 7 and holds inputs 7, 6, 5, 4; the very first holds
    // input 1 alone.
    for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) msg.Inputs.push_back(*it);
    sentAt_[nextInput_ % kSentTimes] = now;
    ++nextInput_;
    // encodeInput() appends, so the previous message must be cleared out first.
    body_.clear();
    encodeInput(msg, body_);
    input[0] = {transport::TypeInput, body_};
    unreliable = input;
  }
  auto datagram = ep_.Build(now, unreliable);
  (void)conn_->write(datagram);  // a lost datagram is the reliability layer's business
}

// Runs one script tick on the state gathered since the last one. matched_ and drove_ go in by
// pointer, so what the steps change there lasts into later ticks.
wire::Input Bot::play(Clock::time_point now) {
  Tick t;
  t.snap = snapped_ ? &view_ : nullptr;
  t.inbox = inbox_;
  t.matched = &matched_;
  t.drove = &drove_;
  const Status st = script_->tick(std::chrono::duration<double>(now - driveStart_).count(), t);
  // Queued before the status is looked at, so messages of a step that has just passed or failed
  // are sent too. A refused message ends the script, and the early return keeps it from being
  // ended twice.
  for (const auto& m : t.out) {
    if (!ep_.SendReliable(m.SerializeAsString())) {
      scriptEnded(Status::failed, "send: the reliable outbox is full");
      return t.input;
    }
  }
  if (st != Status::running) scriptEnded(st, t.why);
  return t.input;
}

// Records the outcome and, through scriptDone_, ends the loop in run(). The datagram being built
// at that moment is still sent.
void Bot::scriptEnded(Status st, const std::string& why) {
  scriptDone_ = true;
  sum_.script = st == Status::passed ? "passed" : "failed";
  if (st == Status::passed) {
    say("script passed");
    return;
  }
  const Script::Step* step = script_->current();
  // With no current step the line is reported as 0 and the text as empty.
  sum_.line = step != nullptr ? step->line : 0;
  sum_.why = why;
  say(base::format("script line %d: %s: %s", sum_.line, step != nullptr ? step->text : "", why));
  const wire::Own& o = view_.Own;
  say(base::format("own id=%d x=%s y=%s h=%s on_foot=%v model=%d health=%d cash=%d wanted=%d", o.ID,
                   base::formatFloat(o.X), base::formatFloat(o.Y), base::formatFloat(o.H), o.OnFoot, o.Model, o.Health,
                   o.Cash, o.Wanted));
}

// One datagram may yield several reliable payloads or none. They are handled before the snapshots,
// so a welcome takes effect before a snapshot that came with it. A datagram the endpoint refuses
// is reported and dropped, and the run goes on.
void Bot::onDatagram(Clock::time_point now, std::span<const std::uint8_t> d) {
  auto got = ep_.Receive(now, d);
  if (!got) {
    say("bad datagram: " + got.error().text());
    return;
  }
  for (auto payload : got->Reliable) onReliable(payload);
  for (const auto& m : got->Unreliable)
    if (m.Type == transport::TypeSnapshot) onSnapshot(now, m.Data);
}

void Bot::onReliable(std::span<const std::uint8_t> payload) {
  // Counted before parsing, so a message that fails to parse is included.
  ++sum_.reliable;
  kiv::city::CityReliable msg;
  if (!msg.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    say("bad message");
    return;
  }
  say(describe(msg));
  // welcomed is set only further down, so the second test is what lets the welcome itself into the
  // inbox.
  if (script_ && (sum_.welcomed || msg.has_welcome())) inbox_.push_back(msg);
  // Only the first welcome sets the state; a repeated one is just printed and, with a script, kept
  // in the inbox.
  if (msg.has_welcome() && !sum_.welcomed) {
    sum_.welcomed = true;
    progress_.welcomed = true;
    sum_.entity = msg.welcome().entity_id();
    if (!msg.welcome().on_foot()) drove_.insert(sum_.entity);
    // A rate of 0 leaves the default of 30 in place.
    if (msg.welcome().tick_rate() > 0) tickRate_ = msg.welcome().tick_rate();
    // Zero point for both the drive's time and the script's.
    driveStart_ = Clock::now();
  }
  if (msg.has_reject()) {
    // Ends the loop even after a welcome; welcomed then stays true.
    rejected_ = true;
    sum_.reason = msg.reject().reason();
  }
}

void Bot::onSnapshot(Clock::time_point now, std::span<const std::uint8_t> body) {
  // On a decoding error lastTick_ is not advanced, so the next input still acknowledges the last
  // snapshot that decoded.
  if (auto r = reader_.Read(body, view_); !r) {
    say("bad snapshot: " + r.error().text());
    return;
  }
  ++sum_.snapshots;
  ++progress_.snapshots;
  snapped_ = true;
  if (!view_.Own.OnFoot && view_.Own.ID != 0) drove_.insert(view_.Own.ID);
  lastTick_ = view_.Tick;
  for (const auto& e : view_.Entities) seen_.insert(e.ID);
  const auto& own = view_.Own;
  sum_.entity = own.ID;
  sum_.x = own.X;
  sum_.y = own.Y;
  sum_.cash = own.Cash;
  sum_.health = own.Health;
  // The first snapshot acknowledging a newer input closes that input's round trip.
  if (view_.AckInput != 0 &&
      transport::newer(static_cast<std::uint16_t>(view_.AckInput), static_cast<std::uint16_t>(lastAck_)) &&
      view_.AckInput < nextInput_ && nextInput_ - view_.AckInput < kSentTimes) {
    // The checks above ensure the slot still belongs to this input. With nextInput_ at 300, an ack
    // of 290 is 10 back and is measured from slot 34; an ack of 44 is 256 back and is skipped. If
    // acks go from 5 to 8, inputs 6 and 7 are never measured.
    lastAck_ = view_.AckInput;
    rttSum_ += std::chrono::duration<double, std::milli>(now - sentAt_[view_.AckInput % kSentTimes]).count();
    ++rttCount_;
  }
}

}  // namespace

void Printer::line(std::string_view text) {
  // Held over the text, the newline and the flush, so lines from different bots cannot mix.
  std::lock_guard lock(mu_);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

std::string describe(const kiv::city::CityReliable& msg) {
  using M = kiv::city::CityReliable;
  switch (msg.msg_case()) {
    case M::kWelcome: {
      const auto& w = msg.welcome();
      return base::format("welcome entity=%d tick_rate=%d snapshot_every=%d spawn=%s,%s on_foot=%v", w.entity_id(),
                          w.tick_rate(), w.snapshot_every(), base::formatFloat(w.spawn_x()),
                          base::formatFloat(w.spawn_y()), w.on_foot());
    }
    case M::kReject: return "reject reason=" + base::quote(msg.reject().reason());
    case M::kJob:
      // Only a job that carries nothing but a notice gets the short form; otherwise it falls
      // through to the general print below.
      if (!msg.job().notice().empty() && !msg.job().active() && msg.job().text().empty())
        return "notice " + base::quote(msg.job().notice());
      break;
    // Has to return here: its case number is 0, which matches no field, so the lookup below would
    // give null. A message whose case this build does not know also lands here.
    case M::MSG_NOT_SET: return "empty message";
    default: break;
  }
  // protobuf numbers the cases of a oneof by their field numbers, so the case finds the field
  // directly.
  const auto* field = M::descriptor()->FindFieldByNumber(static_cast<int>(msg.msg_case()));
  const auto& panel = msg.GetReflection()->GetMessage(msg, field);
  // One line, with texts in other alphabets shown as they are rather than as octal escapes.
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetUseUtf8StringEscaping(true);
  std::string text;
  // Single-line mode leaves a space at the end, which the loop below removes.
  printer.PrintToString(panel, &text);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return field->name() + " " + text;
}

std::string summaryLine(int index, const Summary& s) {
  if (!s.welcomed) return base::format("bot %d: not welcomed reason=%s", index, base::quote(s.reason));
  std::string line = base::format(
      "bot %d: welcomed snapshots=%d entities=%d reliable=%d rtt_ms=%s entity=%d x=%s y=%s cash=%d health=%d", index,
      s.snapshots, s.entities, s.reliable, base::formatFloat(s.rttMs), s.entity, base::formatFloat(s.x),
      base::formatFloat(s.y), s.cash, s.health);
  if (s.script == "passed") line += " script=passed";
  if (s.script == "failed") line += base::format(" script=failed line=%d why=%s", s.line, base::quote(s.why));
  return line;
}

// An empty outcome passes, as there was no script; run() turns a script left unfinished after the
// welcome into "failed".
bool succeeded(const Summary& s) { return s.welcomed && s.script != "failed"; }

Summary play(const Options& opts, const net::Context& ctx, int index, Printer& events, Progress& progress,
             std::stop_token stop) {
  Bot b(opts, index, events, progress);
  return b.run(ctx, stop);
}

}  // namespace bot
