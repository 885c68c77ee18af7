// SPDX-License-Identifier: MIT
#include "xferdb/core/fault_injection.h"

namespace odb {

// Steps the active plan's countdown per kind: from 3, two operations pass and the third fails.
odb_fault_plan* odb_active_fault_plan = nullptr;

bool odb_fault_fire_slow(odb_fault_kind kind) {
  odb_fault_plan& plan = *odb_active_fault_plan;
  const unsigned k = static_cast<unsigned>(kind);
  ++plan.seen[k];
  if (plan.countdown[k] == 0) return false;
  if (plan.countdown[k] > 1) {
    --plan.countdown[k];
    return false;
  }
  // This is the chosen operation.
  if (!plan.repeat[k]) plan.countdown[k] = 0;
  // With repeat the countdown stays at 1, so later calls land here too.
  ++plan.injected[k];
  return true;
}

}  // namespace odb
