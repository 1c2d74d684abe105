// build/ledgertool: applies one entry to a stopped server's money journal, and reads a journal
// without changing it.
//
//   ledgertool -ledger FILE -key KEY -reason TEXT apply ACCOUNT AMOUNT ACCOUNT AMOUNT ...
//              [-record NAME -prev OLD -value NEW]
//   ledgertool -ledger FILE check            every line applies, no key twice; all balances
//   ledgertool -ledger FILE balance ACCOUNT ...
//   ledgertool -ledger FILE record NAME
//
// Flags may stand before or after the command; the account and amount pairs come last.
//
// apply goes through the ledger's own journal file store, as the server does at start: the
// journal's lock (a running server holds it, so the tool refuses), its replay with every check,
// and its write-ahead append. An entry the ledger would refuse (invalid, unbalanced, one that
// overdraws a player account or finds a record changed) leaves the journal as it was; an
// entry whose key is already applied changes nothing and exits with its own status.
//
// check, balance and record never write, never take the lock and may run beside a server: they
// replay every line into a memory store with the ledger's decoder and checks, and report every
// line the server's start would stop at, and every key that appears on a second line. A last
// line that has no line end and is not an entry is a torn append (never acknowledged, moved
// aside by the next start): a note, not a fault.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace ledgertool {

// Exit statuses.
inline constexpr int exitOK = 0;
inline constexpr int exitFailed = 1;          // refused entry, faulty journal, lock held, I/O error
inline constexpr int exitUsage = 2;           // bad command line (the house flag convention)
inline constexpr int exitAlreadyApplied = 3;  // the key was applied before; nothing changed

// Runs the tool on args (without the program name): results to out, messages to err.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace ledgertool
