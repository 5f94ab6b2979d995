#pragma once
// The one "the process stops" error. It is caught once at the top of the program, which prints
// its message on standard error and exits 1. Callers that must survive a stop (deliveries made
// on someone else's behalf) catch it themselves.

#include <stdexcept>
#include <string>

namespace zarn {

class Fatal : public std::runtime_error {
  public:
    explicit Fatal(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void stop(const std::string& message) {
    throw Fatal(message);
}

}  // namespace zarn
