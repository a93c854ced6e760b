// keystow's failures are the programs' common ones (common/outcome.h): one text, or a stop.
#pragma once

#include <base/try.h>
#include <common/outcome.h>

namespace keystow {

using common::Failure;
using common::Outcome;

} // namespace keystow
