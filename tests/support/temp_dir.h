// A fresh temporary directory, removed with its contents when the object goes.
#pragma once

#include <string>

namespace testsupport {

class TempDir {
public:
    TempDir(); // throws std::runtime_error when no directory can be made
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

} // namespace testsupport
