// A pipe whose ends are owned, both close-on-exec.
#pragma once

#include <base/unique_fd.h>

namespace testsupport {

struct Pipe {
    base::UniqueFd read;
    base::UniqueFd write;
};
Pipe make_pipe(); // throws std::runtime_error when no pipe can be made

} // namespace testsupport
