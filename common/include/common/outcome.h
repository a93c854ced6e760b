// The failure of both programs above the TEE access layer: one owned text, which the
// program's entry prints after its error prefix (exit status 1), or an internal stop
// (exit status 101), whose diagnostic the entry writes once everything has been released.
// Lower layers keep their own error values (TeeError, errno); a Failure is built from
// them where they cross into a program, by KEYSTOW_TRY (base/try.h) or with added context.
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace common {

class Failure {
public:
    Failure(std::string text) : text_(std::move(text)) {}
    Failure(const char* text) : text_(text) {}

    // A lower layer's error value becomes the text it shows: a TeeError's display text, or
    // the text_of() of an error kind in its own namespace (keystow's SealError).
    template <typename Error>
    requires requires(const Error& error)
    {
        {
            error.display_text()
            } -> std::convertible_to<std::string>;
    }
    Failure(const Error& error) : text_(error.display_text()) {}
    template <typename Error>
    requires requires(const Error& error)
    {
        {
            text_of(error)
            } -> std::convertible_to<std::string_view>;
    }
    Failure(const Error& error) : text_(text_of(error)) {}

    static Failure stop(std::string diagnostic)
    {
        Failure failure(std::move(diagnostic));
        failure.stop_ = true;
        return failure;
    }

    // The same stop, its diagnostic already written: where a check must report before anything
    // is released, the entry then writes nothing more for it.
    Failure reported() const
    {
        Failure failure = *this;
        failure.reported_ = true;
        return failure;
    }

    bool is_stop() const { return stop_; }
    bool is_reported() const { return reported_; }
    // The failure text, or the stop's diagnostic (one or more lines, no final newline).
    const std::string& text() const { return text_; }

private:
    std::string text_;
    bool stop_ = false;
    bool reported_ = false;
};

template <typename T = void>
using Outcome = std::expected<T, Failure>;

} // namespace common
