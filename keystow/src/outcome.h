// keystow's failures are the programs' common ones (common/outcome.h): one text, or a stop.
#pragma once

#include <common/outcome.h>
#include <base/try.h>

namespace keystow {

using common::Failure;
using common::Outcome;

} // namespace keystow
