/*
 * Runs keystow_main between the shared process start-up and finish steps.
 */
#include "dispatch.h"

#include <common/startup.h>

int main(int argc, char** argv)
{
    common::start_process();
    return common::finish_process(keystow::keystow_main(argc, argv));
}
