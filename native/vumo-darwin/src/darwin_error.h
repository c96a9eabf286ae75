// An error that an export throws to JavaScript with its own message and code.
#pragma once

#include <exception>
#include <string>

namespace vumo::darwin {

// The message is kept as given, not copied again: it may name an item of any length.
class DarwinError : public std::exception {
 public:
  explicit DarwinError(std::string message, std::string code = "GenericFailure")
      : message_(std::move(message)), code_(std::move(code)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const std::string& code() const { return code_; }

 private:
  std::string message_;
  std::string code_;
};

}  // namespace vumo::darwin
