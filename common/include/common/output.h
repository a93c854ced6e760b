// Standard output and standard error as both programs use them.
//
// Standard output is line-buffered through a 1024-byte buffer: text goes out when a line is
// complete, when the buffer would overflow, and at exit. Standard error is unbuffered: each
// formatted line is one write. A write on a closed descriptor (EBADF) counts as done and an
// interrupted write is repeated. A formatted line that cannot be written is an internal stop
// ("failed printing to stdout: ..."); raw bytes hand the error back to the caller instead.
#pragma once

#include <common/stop.h>

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace common {

inline constexpr size_t STDOUT_BUFFER_SIZE = 1024;

// Raw writes: the error is an errno value.
std::expected<void, int> write_stdout_raw(std::span<const uint8_t> bytes);
std::expected<void, int> write_stdout_raw(std::string_view text);
std::expected<void, int> flush_stdout();
std::expected<void, int> write_stderr_raw(std::string_view text);

// Formatted lines. A failure is an internal stop naming the stream and the reason.
Outcome<> print_stdout_text(std::string_view text);
Outcome<> print_stderr_text(std::string_view text);

template <typename... Args>
[[nodiscard]] Outcome<> out(fmt::format_string<Args...> format, Args&&... args)
{
    return print_stdout_text(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
[[nodiscard]] Outcome<> err(fmt::format_string<Args...> format, Args&&... args)
{
    return print_stderr_text(fmt::format(format, std::forward<Args>(args)...));
}

} // namespace common
