// Whole files read and written as bytes.
#pragma once

#include <string>

namespace testsupport {

std::string read_file(const std::string& path);                     // empty when it cannot be read
void write_file(const std::string& path, const std::string& bytes); // throws std::runtime_error

} // namespace testsupport
