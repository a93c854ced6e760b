// Test support: run a real program as a child process, and give each test a private emulated
// secure world. Failures of the support itself (no daemon to run, a daemon that does not come
// up, a temporary directory that cannot be made) are thrown as std::runtime_error, which
// GoogleTest reports as a failure of the test that met them; a child that runs out of time
// is killed and marks the running test failed.
#pragma once

#include "daemon.h"
#include "files.h"
#include "process.h"
#include "run.h"
#include "secure_world.h"
#include "temp_dir.h"
