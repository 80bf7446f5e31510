// Restores the system cache's budget after a test changes it.
#ifndef QUENMIX_TESTS_BUDGET_GUARD_H
#define QUENMIX_TESTS_BUDGET_GUARD_H

#include <ik/Core/Cache.h>

namespace testing_support {

struct BudgetGuard {
  unsigned long saved = ik::ik_system_cache().max_size();
  ~BudgetGuard() { ik::ik_system_cache().resize(saved); }
};

}  // namespace testing_support

#endif
