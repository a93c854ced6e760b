// A stand-in TEE Client API for unit tests: every call is recorded, and each result (and
// what a command writes back) is scripted by the test.
#pragma once

#include <tee_client_api.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fake_teec {

struct Invocation {
    uint32_t command = 0;
    uint32_t param_types = 0;
    TEEC_Parameter params[4]{};
};

struct Script {
    TEEC_Result init_result = TEEC_SUCCESS;
    TEEC_Result open_result = TEEC_SUCCESS;
    uint32_t open_origin = TEEC_ORIGIN_TEE;
    // Runs for each TEEC_InvokeCommand; may write into the operation's buffers and values.
    std::function<TEEC_Result(uint32_t command, TEEC_Operation& operation, uint32_t& origin)> on_invoke = {};
};

// Resets the script and the record.
void reset(Script script = {});
// "InitializeContext", "OpenSession", "InvokeCommand", "CloseSession", "FinalizeContext"
const std::vector<std::string>& calls();
const std::vector<Invocation>& invocations();
int open_contexts();

} // namespace fake_teec
