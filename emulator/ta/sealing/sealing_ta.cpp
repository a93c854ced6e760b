#include "sealing_ta.h"

namespace emu {

std::expected<TaDescriptor, std::string> make_sealing_ta(const TaEnvironment&)
{
    return std::unexpected(std::string("sealing TA: not built yet"));
}

} // namespace emu
