/*
 * Keeps one process-wide set of hooks, which each scope swaps for its own and puts back when it
 * ends, so scopes must nest.
 */
#include "host_hooks.h"

#include <utility>

namespace emu::internal_api {
namespace {

HostHooks& hooks_in_force()
{
    static HostHooks hooks;
    return hooks;
}

} // namespace

const HostHooks& host_hooks()
{
    return hooks_in_force();
}

ScopedHostHooks::ScopedHostHooks(HostHooks hooks)
    : previous_(std::exchange(hooks_in_force(), std::move(hooks)))
{
}

ScopedHostHooks::~ScopedHostHooks()
{
    hooks_in_force() = std::move(previous_);
}

} // namespace emu::internal_api
