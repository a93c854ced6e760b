// How a failure travels above the TEE access layer: as one owned text that the program's
// entry prints after "ERROR: " (exit status 1), or as an internal stop (exit status 101)
// whose diagnostic is written once everything has been released.
#pragma once

#include <common/stop.h>
#include <tee/tee_error.h>

#include <expected>
#include <string>
#include <utility>

namespace keystow {

class Failure {
public:
    Failure(std::string text) : text_(std::move(text)) {}
    Failure(const char* text) : text_(text) {}
    Failure(const tee::TeeError& error) : text_(error.display_text()) {}
    Failure(common::Stop stop) : text_(std::move(stop.diagnostic)), stop_(true) {}

    bool is_stop() const { return stop_; }
    // The failure text, or the stop's diagnostic.
    const std::string& text() const { return text_; }

private:
    std::string text_;
    bool stop_ = false;
};

template <typename T = void>
using Outcome = std::expected<T, Failure>;

} // namespace keystow
