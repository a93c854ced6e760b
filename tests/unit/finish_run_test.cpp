// How both programs end a run: the exit status and the error line, also where standard error
// cannot be written, which their black-box tests cannot arrange (start-up reopens a closed one).
#include <base/unique_fd.h>
#include <common/exit_status.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace {

// Standard error pointed at another file for as long as it lives.
class StderrTo {
public:
    explicit StderrTo(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
    ~StderrTo() { ::dup2(saved_.get(), STDERR_FILENO); }
    StderrTo(const StderrTo&) = delete;
    StderrTo& operator=(const StderrTo&) = delete;

private:
    base::UniqueFd saved_;
};

// The end of a run in both programs: keystow's error line must be written (else the run is a
// stop), bumpcheck's is written if it can be.
TEST(FinishRun, ExitStatusAndErrorLine)
{
    using common::Failure;
    using common::UnwritableErrorLine;
    const common::Outcome<> failed = std::unexpected(Failure("无法读取 x"));
    const common::Outcome<> stopped = std::unexpected(Failure::stop("internal stop at a.cpp:1: b"));
    const struct {
        const char* name;
        common::Outcome<> outcome;
        const char* prefix;
        UnwritableErrorLine unwritable;
        bool stderr_full; // standard error on /dev/full
        int status;
        std::string written;
    } cases[] = {
        {"success", {}, "ERROR: ", UnwritableErrorLine::Stop, false, 0, ""},
        {"keystow's failure", failed, "ERROR: ", UnwritableErrorLine::Stop, false, 1, "ERROR: 无法读取 x\n"},
        {"bumpcheck's failure", failed, "Error: ", UnwritableErrorLine::Ignore, false, 1,
         "Error: 无法读取 x\n"},
        {"stop", stopped, "Error: ", UnwritableErrorLine::Ignore, false, 101,
         "internal stop at a.cpp:1: b\n"},
        {"keystow's line unwritable", failed, "ERROR: ", UnwritableErrorLine::Stop, true, 101, ""},
        {"bumpcheck's line unwritable", failed, "Error: ", UnwritableErrorLine::Ignore, true, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        base::UniqueFd target(c.stderr_full ? ::open("/dev/full", O_WRONLY | O_CLOEXEC)
                                            : ::memfd_create("stderr", MFD_CLOEXEC));
        ASSERT_TRUE(target);
        int status = -1;
        {
            StderrTo redirect(target.get());
            status = common::finish_run(c.outcome, c.prefix, c.unwritable);
        }
        EXPECT_EQ(status, c.status);
        if (c.stderr_full)
            continue;
        std::string written(256, '\0');
        const ssize_t n = ::pread(target.get(), written.data(), written.size(), 0);
        ASSERT_GE(n, 0);
        written.resize(static_cast<size_t>(n));
        EXPECT_EQ(written, c.written);
    }
}

} // namespace
