/*
 * Describes the failure first, then adds the prefix, so a CoreError holds only finished text.
 */
#include "core/upgrade_check/core_error.hpp"

#include "core/upgrade_check/messages.hpp"

namespace upgrade_check {

CoreError CoreError::from_store(store::StoreError&& failure) {
  const store::StoreError consumed = std::move(failure);
  return CoreError(messages::sqlite_error(store::describe(consumed)));
}

}  // namespace upgrade_check
