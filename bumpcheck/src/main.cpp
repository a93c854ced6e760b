/*
 * Prepares the process, runs the exchange, then flushes output before exiting.
 */
#include "counter_exchange.h"

#include <common/startup.h>

int main()
{
    common::start_process();
    return common::finish_process(bumpcheck::bumpcheck_main());
}
