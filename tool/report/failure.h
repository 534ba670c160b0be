// How the tool's failures travel to the place that reports them.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "report/messages.h"

namespace morvask {

// A failure with one of the table's messages. `detail` is a line some failures print
// before their message in the one-argument form (the compress marker's byte counts).
// A fatal failure ends the run even where the tool otherwise goes on with the next
// entry: it says the whole tree cannot be trusted. `reason` is the system's own word on
// a failure of the output ("Not a directory"), which the option form adds after the
// message; the one-argument form prints its message alone.
class Failure : public std::exception {
public:
    explicit Failure(Message message, std::string detail = std::string(), bool fatal = false)
        : message_(message), detail_(std::move(detail)), fatal_(fatal) {}

    static Failure because(Message message, std::string reason) {
        Failure failure(message);
        failure.reason_ = std::move(reason);
        return failure;
    }

    Message message() const { return message_; }
    const std::string& detail() const { return detail_; }
    bool fatal() const { return fatal_; }
    const std::string& reason() const { return reason_; }
    const char* what() const noexcept override { return message_text(message_); }

private:
    Message message_;
    std::string detail_;
    bool fatal_;
    std::string reason_;
};

// The message of any failure the extraction can meet: a Failure, the library's open or
// data errors, or exhausted memory. Rethrows anything else.
Message message_of(const std::exception_ptr& failure);

// The system's reason carried by a Failure, or "" for anything else.
std::string reason_of(const std::exception_ptr& failure);

}  // namespace morvask
