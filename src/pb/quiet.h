// libprotobuf writes diagnostics of its own to standard error, one unstructured line for
// example for every client text that is not UTF-8, which would put lines a client can trigger
// at will into the structured log. A program that decodes client messages calls this once at
// start; decoding still fails as before, only the library's line is dropped.
#pragma once

namespace kiv::city {

void QuietProtobufLog();

}  // namespace kiv::city
