// The errors of the input and snapshot codec.
#pragma once

#include "base/error.h"

namespace wire {

// A body cut short: shorter than its header, its count or one of its records.
inline const base::Error ErrShort{"wire: message too short"};
// A snapshot record that no encoder writes: a slot past the last, one slot twice, a mask with
// unknown bits.
inline const base::Error ErrBadRecord{"wire: bad snapshot record"};
// A delta record whose baseline snapshot, or whose slot in it, the reader does not hold.
inline const base::Error ErrNoBaseline{"wire: snapshot baseline missing"};

}  // namespace wire
