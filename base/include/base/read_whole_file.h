#pragma once

#include <base/byte_buffer.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace base {

// The whole content of `path`, or the errno value of the failure. More than `max_size` bytes
// is EFBIG, known without ever holding more than `max_size` bytes: from the size of a regular
// file, or after reading max_size + 1 bytes from anything else (a device, a FIFO, a file that
// grows). A FIFO without a writer is ENXIO rather than a wait for one.
//
// Buffer is ByteBuffer (huge pages for large inputs) or std::vector<uint8_t>.
template <typename Buffer = ByteBuffer>
std::expected<Buffer, int> read_whole_file(const std::string& path, size_t max_size);

extern template std::expected<ByteBuffer, int> read_whole_file(const std::string&, size_t);
extern template std::expected<std::vector<uint8_t>, int> read_whole_file(const std::string&, size_t);

// A file's content with its permission bits (st_mode & 0777), both from the one descriptor
// read: whatever writes something derived from the content can make it no more readable.
struct FileContent {
    ByteBuffer bytes;
    mode_t permissions = 0;
};

// read_whole_file, and the permission bits of what was read.
std::expected<FileContent, int> read_whole_file_with_permissions(const std::string& path, size_t max_size);

} // namespace base
