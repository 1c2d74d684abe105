// MetaBank: the bank of the online game, a client of the meta service, which redeems login
// tickets, keeps balances, applied keys and records, confirms flights, answers presence and
// takes complaints.
//
// Every operation is one JSON POST to URL + "/v1/city/<operation>" with the city secret as
// bearer token. The secret goes into that header and nowhere else: no log line and no error
// holds it or the URL (errors name the path only). Answers decode through the JSON layer:
// unknown keys are ignored, missing ones read as zero, wrong types and fractions in integer
// fields fail the call.
//
// Apply alone sends again. An entry whose outcome is unknown (no answer, a status the table
// does not name, a 200 that does not decode) may have been applied, so it goes again with the
// same body and key, which the service applies at most once, while the caller's deadline
// allows; nothing ever sends it under a fresh key. Every other call is sent once.
//
// The money worker makes every call but SetCert; the certificate heartbeat makes SetCert on a
// thread of its own. Each thread has its own HTTP handle (base/http.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/log.h"
#include "city/bank.h"

namespace city {

// The whole-request timeout of the meta service's client.
inline constexpr base::Duration metaTimeout = std::chrono::seconds(5);

class MetaBank final : public Bank, public travelBank, public friendsBank, public complaintBank {
 public:
  std::string URL;     // request URLs are URL + path, joined as they stand
  std::string Secret;  // the bearer token
  std::shared_ptr<base::HttpClient> Client;
  std::string City;  // the map's identity, set by start-up once the map is loaded

  base::Result<ledger::Balances> Apply(const ledger::Context& ctx, const ledger::Entry& e) override;
  base::Result<std::int64_t> Balance(const ledger::Context& ctx, std::string_view account) override;
  base::Result<bool> Done(const ledger::Context& ctx, std::string_view key) override;
  // Redeems the ticket in token; the name is not sent (the service knows its players).
  base::Result<Joined> Join(const ledger::Context& ctx, std::string_view token, std::string_view name) override;
  base::Result<std::vector<std::string>> Keys(const ledger::Context& ctx, std::string_view prefix) override;
  base::Result<std::string> Record(const ledger::Context& ctx, std::string_view name) override;

  bool Arrived(std::string_view player) override;
  base::Result<void> Travel(const ledger::Context& ctx, std::string_view player, std::string_view from,
                            std::string_view to) override;
  base::Result<city::Presence> Presence(const ledger::Context& ctx, std::string_view city,
                                        const std::vector<std::string>& players) override;
  base::Result<void> Complaint(const ledger::Context& ctx, std::string_view city, std::string_view reporter,
                               std::string_view target, std::string_view kind, std::string_view context) override;

  // Tells the service the certificate this city's server presents.
  base::Result<void> SetCert(const ledger::Context& ctx, std::string_view city, std::string_view pem);

 private:
  friend base::Result<std::shared_ptr<MetaBank>> NewMetaBank(std::string url, std::string secret,
                                                             base::Duration timeout);
  // Reads a 200's body into the operation's answer; empty for operations that read none.
  using decoder = std::function<base::Result<void>(std::string_view body)>;

  // One POST: the status, or the failure of a call that got none or whose 200 did not decode.
  base::Result<int> call(const ledger::Context& ctx, std::string_view path, std::string_view request,
                         const decoder& decode);
  // An operation of the table without a status of its own: 200, or "meta API <op>: status %d".
  template <class Answer>
  base::Result<void> ask(const ledger::Context& ctx, std::string_view op, std::string_view request, Answer* answer);

  bool direct_ = false;  // a loopback URL: no proxy
  std::mutex mu_;
  std::set<std::string, std::less<>> arrived_;  // under mu_
};

// The bank start-up makes for -meta: url must be https, or plain http to a loopback address,
// and neither url nor secret may hold a control character (a CR or LF would forge headers).
// The errors name neither value.
base::Result<std::shared_ptr<MetaBank>> NewMetaBank(std::string url, std::string secret,
                                                    base::Duration timeout = metaTimeout);

// The certificate heartbeat's pace: a call at once, then one every interval after the
// previous call ended, each under its own deadline.
struct HeartbeatTiming {
  base::Duration interval = std::chrono::seconds(30);
  base::Duration deadline = std::chrono::seconds(5);
};

// Tells the service the certificate until run is cancelled, and returns then at once. A
// failed call is logged as a warning and changes nothing else.
void certHeartbeat(std::stop_token run, MetaBank& bank, const std::string& city, const std::string& pem,
                   base::Logger log, HeartbeatTiming timing = {});

}  // namespace city
