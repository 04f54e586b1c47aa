/*
 * Builds the messages of three failure kinds, each passing a fixed prefix and any caller text to
 * the Failure base.
 */
#include "tarq/failure.hpp"

namespace tarq {

// Takes no argument, so every poisoned-lock failure carries the same message.
PoisonedLockFailure::PoisonedLockFailure()
    : Failure("node lock poisoned: an earlier operation failed while holding this node, "
              "which stays unusable") {}

OperationFailure::OperationFailure(const std::string& description)
    : Failure("operation failed: " + description) {}

MissingValueFailure::MissingValueFailure(const std::string& what)
    : Failure("missing value: " + what) {}

}  // namespace tarq
