// TEE_Panic: the instance ends here; the TA host catches the TaPanic at the entry point.
#include "api_support.h"

using namespace emu::internal_api;

extern "C" void TEE_Panic(TEE_Result panicCode)
{
    current_instance(__func__);
    throw TaPanic{panicCode, "the TA called TEE_Panic"};
}
