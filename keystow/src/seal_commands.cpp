// seal and unseal: move bytes between files, the TA and standard output.
#include "blob_header.h"
#include "commands.h"
#include "connection.h"
#include "input_limits.h"
#include "sealing_client.h"

#include <base/os_error.h>
#include <base/read_whole_file.h>
#include <base/replace_file.h>
#include <common/output.h>

#include <fmt/format.h>

#include <string_view>
#include <type_traits>

namespace keystow {
namespace {

// The errno of a file or stream step becomes "<verb> <object>: <os error text>".
template <typename T>
Outcome<T> with_os_error(std::expected<T, int> result, std::string_view verb, std::string_view object)
{
    if (!result)
        return std::unexpected(
            Failure(fmt::format("{} {}: {}", verb, object, base::os_error_text(result.error()))));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

} // namespace

Outcome<> cmd_seal(const std::string& path)
{
    const base::FileContent source = KEYSTOW_TRY(
        with_os_error(base::read_whole_file_with_permissions(path, MAX_PLAINTEXT_SIZE), "读", path));
    const Bytes& plaintext = source.bytes;
    const std::string output_path = fmt::format("{}.blob", path);

    auto connection = KEYSTOW_TRY(connect_sealing_ta());
    const Bytes blob = KEYSTOW_TRY(seal_data(connection.session, plaintext));
    // Replaced whole: a failed write leaves an earlier blob of the same name as it was. Whoever
    // can read the blob can have this device unseal it, so it is created with the file's own
    // permission bits (less the umask), never readable by more users than the file was.
    KEYSTOW_TRY(with_os_error(base::replace_file(output_path, blob, source.permissions), "写", output_path));
    const uint64_t counter = KEYSTOW_TRY(parse_blob_header(blob));
    return common::out("seal: {} B -> {} ({} B), counter={}\n", plaintext.size(), output_path, blob.size(),
                       counter);
}

Outcome<> cmd_unseal(const std::string& path)
{
    const Bytes blob = KEYSTOW_TRY(with_os_error(base::read_whole_file(path, MAX_BLOB_SIZE), "读", path));

    auto connection = KEYSTOW_TRY(connect_sealing_ta());
    const Bytes plaintext = KEYSTOW_TRY(unseal_blob(connection.session, blob));
    // Flushed here rather than at exit, where a failed write could no longer be reported.
    auto written = common::write_stdout_raw(plaintext);
    if (written)
        written = common::flush_stdout();
    return with_os_error(written, "写", "stdout");
}

} // namespace keystow
