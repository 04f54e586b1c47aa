#pragma once
// The one failure hierarchy of the core. Every failure a caller can meet carries its
// message; the Python layer raises each of them as RuntimeError with that text.

#include <stdexcept>
#include <string>

namespace tarq {

// A violated invariant or a refused operation, with the system's own message
// (for example "Two vectors are not equal in length!").
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Locking a node whose lock was poisoned: an earlier failure passed out of code that
// held the lock. Nothing clears the mark, so the node stays unusable.
class PoisonedLockFailure : public Failure {
 public:
  PoisonedLockFailure();
};

// An operation that reports an error of its own failed (a file-system call, the
// decompressor, the decoder, the worker pool); the message carries its description.
class OperationFailure : public Failure {
 public:
  explicit OperationFailure(const std::string& description);
};

// A value that must exist is absent (the largest look-back of an empty factor set, the
// oldest entry of a window of length 0, ...).
class MissingValueFailure : public Failure {
 public:
  explicit MissingValueFailure(const std::string& what);
};

}  // namespace tarq
