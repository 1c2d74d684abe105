#include "pb/quiet.h"

#include <google/protobuf/stubs/logging.h>

namespace kiv::city {

// A null handler discards every message; fatal ones still end the program.
void QuietProtobufLog() { google::protobuf::SetLogHandler(nullptr); }

}  // namespace kiv::city
