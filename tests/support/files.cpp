/*
 * Reads a file whole through base::read_whole_file, and replaces a file's content through a
 * stream.
 */
#include "files.h"

#include <base/read_whole_file.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>

namespace testsupport {

std::string read_file(const std::string& path)
{
    auto bytes = base::read_whole_file<std::vector<uint8_t>>(path, SIZE_MAX);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The close flushes the buffer, so an error that shows only then still reaches the check
    // below.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

} // namespace testsupport
