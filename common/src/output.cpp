#include <base/os_error.h>
#include <base/try.h>
#include <common/output.h>

#include <base/write_all.h>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace common {
namespace {

// Writes everything, repeating interrupted and short writes. A closed descriptor swallows
// the bytes: a program started without a standard stream is not to fail because of it.
std::expected<void, int> write_all(int fd, std::span<const uint8_t> bytes)
{
    auto written = base::write_all(fd, bytes);
    if (!written && written.error() == EBADF)
        return {};
    return written;
}

std::span<const uint8_t> as_bytes(std::string_view text)
{
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The standard-output buffer. Single-threaded by design: both programs run on one thread.
class LineBufferedStdout {
public:
    std::expected<void, int> write(std::span<const uint8_t> bytes)
    {
        size_t complete = bytes.size();
        while (complete > 0 && bytes[complete - 1] != '\n')
            --complete;
        if (complete == 0)
            return buffer(bytes);
        // Everything up to the last newline goes out now, together with what is buffered;
        // the rest waits for its line to be completed.
        KEYSTOW_TRY(buffer(bytes.first(complete)));
        KEYSTOW_TRY(flush());
        return buffer(bytes.subspan(complete));
    }

    std::expected<void, int> flush()
    {
        size_t pending = std::exchange(used_, 0);
        return write_all(STDOUT_FILENO, std::span(data_.data(), pending));
    }

private:
    // Appends to the buffer, writing it out first when the bytes would not fit; bytes that
    // could never fit go straight out.
    std::expected<void, int> buffer(std::span<const uint8_t> bytes)
    {
        if (used_ + bytes.size() > data_.size())
            KEYSTOW_TRY(flush());
        if (bytes.size() >= data_.size())
            return write_all(STDOUT_FILENO, bytes);
        if (bytes.empty()) // an empty vector's data() may be null, which memcpy must not get
            return {};
        std::memcpy(data_.data() + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
        return {};
    }

    std::array<uint8_t, STDOUT_BUFFER_SIZE> data_{};
    size_t used_ = 0;
};

LineBufferedStdout& standard_output()
{
    static LineBufferedStdout stream;
    return stream;
}

} // namespace

std::expected<void, int> write_stdout_raw(std::span<const uint8_t> bytes)
{
    return standard_output().write(bytes);
}

std::expected<void, int> write_stdout_raw(std::string_view text)
{
    return write_stdout_raw(as_bytes(text));
}

std::expected<void, int> flush_stdout()
{
    return standard_output().flush();
}

std::expected<void, int> write_stderr_raw(std::string_view text)
{
    return write_all(STDERR_FILENO, as_bytes(text));
}

Outcome<> print_stdout_text(std::string_view text)
{
    if (auto r = write_stdout_raw(text); !r)
        return std::unexpected(internal_stop("failed printing to stdout: " + base::os_error_text(r.error())));
    return {};
}

Outcome<> print_stderr_text(std::string_view text)
{
    if (auto r = write_stderr_raw(text); !r)
        return std::unexpected(internal_stop("failed printing to stderr: " + base::os_error_text(r.error())));
    return {};
}

} // namespace common
