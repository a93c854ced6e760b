// A trusted application as the emulator hosts it: its five entry points and its head.
#pragma once

#include "ta_head.h"

#include <base/unique_fd.h>

#include <tee_internal_api.h>

#include <expected>
#include <memory>
#include <string>

namespace emu::ta_host {

struct TaEntryPoints {
    TEE_Result (*create)();
    void (*destroy)();
    TEE_Result (*open_session)(uint32_t, TEE_Param*, void**);
    void (*close_session)(void*);
    TEE_Result (*invoke)(void*, uint32_t, uint32_t, TEE_Param*);
    emu_ta_head head{};
};

// A TA module loaded with RTLD_LOCAL, so that every TA keeps its own entry points and
// globals although all define the same names. Unloaded when the last holder goes.
class TaModule {
public:
    // Loads `name` from the directory `dir_fd`. The directory and the file must belong to
    // root or to the daemon's user and be writable by nobody else, and the file must be a
    // regular file: the daemon runs the code it loads.
    static std::expected<std::shared_ptr<TaModule>, std::string> load(int dir_fd, const std::string& name);

    TaModule(base::UniqueFd file, void* handle, TaEntryPoints entry_points)
        : file_(std::move(file)), handle_(handle), entry_points_(entry_points)
    {
    }
    ~TaModule();
    TaModule(const TaModule&) = delete;
    TaModule& operator=(const TaModule&) = delete;

    const TaEntryPoints& entry_points() const { return entry_points_; }

private:
    // Held while the module is loaded: the loader knows a module by the name it was opened
    // with, /proc/self/fd/N, so N must not name another module meanwhile.
    base::UniqueFd file_;
    void* handle_;
    TaEntryPoints entry_points_;
};

// Refuses a file or directory that someone other than root or the daemon's user could
// change. `what` names it in the message.
std::expected<void, std::string> check_trusted(int fd, const std::string& what);

} // namespace emu::ta_host
