// The call trace, for tests: when KEYSTOW_TEE_TRACE names a file, every public TEEC_ call
// appends one line to it (O_APPEND, one write per line, created 0600). The first token is the
// function's name; the details follow as key=value pairs, numbers in hex where the API's
// constants are hex:
//
//   TEEC_InitializeContext result=0x00000000
//   TEEC_FinalizeContext
//   TEEC_OpenSession uuid=0f9c2b1a-7c1e-4d7e-9a4b-3f5c8d2e6a10 login=0 result=0x00000000 origin=0x3
//   TEEC_InvokeCommand cmd=0x10 types=0x0065 sizes=43,95,0,0 result=0x00000000 origin=0x4
//   TEEC_CloseSession
//   TEEC_AllocateSharedMemory size=64 flags=0x3 result=0x00000000
//   TEEC_RegisterSharedMemory size=64 flags=0x1 result=0x00000000
//   TEEC_ReleaseSharedMemory
//   TEEC_RequestCancellation
//
// `sizes` are the memory-reference sizes the client passed in (the parent's size for
// TEEC_MEMREF_WHOLE), 0 for other slots; `uuid=none` when the destination is NULL. A call is
// traced whether or not a secure world is reachable.
#pragma once

namespace emu::client {

void trace_call(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace emu::client
