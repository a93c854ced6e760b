#pragma once

namespace common {

// Start-up, before any command logic: descriptors 0, 1 and 2 are made valid (a closed one
// is opened on /dev/null), SIGPIPE is ignored so that a write to a closed pipe fails with
// EPIPE instead of killing the process, and a stack-overflow guard is installed on the main
// thread.
void start_process();

// End of a run: flushes standard output (a failure here has nowhere left to be reported)
// and hands the exit status back.
int finish_process(int status);

} // namespace common
