// An error that an export throws to JavaScript with its own message and code.
#pragma once

#include <stdexcept>
#include <string>

namespace vumo::darwin {

class DarwinError : public std::runtime_error {
 public:
  explicit DarwinError(const std::string& message, std::string code = "GenericFailure")
      : std::runtime_error(message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

}  // namespace vumo::darwin
