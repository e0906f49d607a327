#pragma once
// The framework's exceptions: one small hierarchy of message holders.
#include <Kel/String8.h>

#include <exception>

namespace Kel {

class Exception : public std::exception {
 public:
  explicit Exception(String8 message) : message_(std::move(message)) {}
  char const* what() const noexcept override { return message_.c_str(); }
  String8 const& message() const noexcept { return message_; }

 private:
  String8 message_;
};

struct RangeException : Exception {
  using Exception::Exception;
};
struct InternalException : Exception {
  using Exception::Exception;
};
struct MemoryException : Exception {
  using Exception::Exception;
};
struct MemoryLimitExceededException : Exception {
  using Exception::Exception;
};
// Text: the attribute name, or a full message where one is given.
struct NameInUseException : Exception {
  using Exception::Exception;
};
struct NondeletableAttrException : Exception {
  using Exception::Exception;
};
struct ImmutableAttrMutationException : Exception {
  using Exception::Exception;
};

// Keeps errno and the name of the failed call apart; message() is for humans:
// "<call>: <strerror>", or just the system's text when the call name is empty.
class ErrnoException : public Exception {
 public:
  ErrnoException(int e, String8 text);
  int errnoValue() const noexcept { return errno_; }
  String8 const& text() const noexcept { return text_; }

 private:
  int errno_;
  String8 text_;
};

}  // namespace Kel
