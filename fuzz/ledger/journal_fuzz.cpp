// Any bytes as a journal: replay either refuses with an error or opens, never crashes; a
// journal that opened (torn tail cut, missing line end added) opens again to the same state.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/file.h"
#include "ledger/file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = [] {
    std::filesystem::path root = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    return (root / ("fuzz-journal-" + std::to_string(::getpid()))).string();
  }();
  if (!base::writeFile(path, std::string_view(reinterpret_cast<const char*>(data), size), 0600)) std::abort();
  ledger::FileOptions opts;
  opts.log = base::Logger(std::make_shared<base::MemorySink>());
  auto first = ledger::OpenFile(path, opts);
  if (!first) return 0;
  auto state = (*first)->state();
  first->reset();
  auto again = ledger::OpenFile(path, opts);
  if (!again || (*again)->state() != state) std::abort();
  return 0;
}
