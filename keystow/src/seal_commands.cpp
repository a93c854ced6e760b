// seal and unseal: move bytes between files, the TA and standard output.
#include "blob_header.h"
#include "commands.h"
#include "connection.h"
#include "input_limits.h"
#include "sealing_client.h"

#include <base/read_whole_file.h>
#include <base/replace_file.h>
#include <common/os_error.h>
#include <common/output.h>

#include <fmt/format.h>

namespace keystow {

Outcome<> cmd_seal(const std::string& path)
{
    auto plaintext = base::read_whole_file(path, MAX_PLAINTEXT_SIZE);
    if (!plaintext)
        return std::unexpected(Failure(fmt::format("读 {}: {}", path, common::os_error_text(plaintext.error()))));
    const std::string output_path = fmt::format("{}.blob", path);

    auto connection = connect_sealing_ta();
    if (!connection)
        return std::unexpected(connection.error());
    auto blob = seal_data(connection->session, *plaintext);
    if (!blob)
        return std::unexpected(blob.error());
    // Replaced whole: a failed write leaves an earlier blob of the same name as it was.
    if (auto written = base::replace_file(output_path, *blob); !written)
        return std::unexpected(
            Failure(fmt::format("写 {}: {}", output_path, common::os_error_text(written.error()))));
    auto counter = parse_blob_header(*blob);
    if (!counter)
        return std::unexpected(Failure(std::string(text_of(counter.error()))));
    if (auto printed = common::out("seal: {} B -> {} ({} B), counter={}\n", plaintext->size(), output_path,
                                   blob->size(), *counter);
        !printed)
        return std::unexpected(Failure(printed.error()));
    return {};
}

Outcome<> cmd_unseal(const std::string& path)
{
    auto blob = base::read_whole_file(path, MAX_BLOB_SIZE);
    if (!blob)
        return std::unexpected(Failure(fmt::format("读 {}: {}", path, common::os_error_text(blob.error()))));

    auto connection = connect_sealing_ta();
    if (!connection)
        return std::unexpected(connection.error());
    auto plaintext = unseal_blob(connection->session, *blob);
    if (!plaintext)
        return std::unexpected(plaintext.error());
    // Flushed here rather than at exit, where a failed write could no longer be reported.
    auto written = common::write_stdout_raw(*plaintext);
    if (written)
        written = common::flush_stdout();
    if (!written)
        return std::unexpected(Failure(fmt::format("写 stdout: {}", common::os_error_text(written.error()))));
    return {};
}

} // namespace keystow
