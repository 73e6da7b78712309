// Several registry changes as one: other processes see all of them or none.
#pragma once

#include <memory>

#include "RegistryTypes.h"

namespace plat::registry {

namespace detail {
class Scope;
}

// While a Transaction lives, the calling thread's Key operations join it, and other
// threads of the process wait for it to end. Changes are kept by commit(); a transaction
// destroyed without commit rolls them back. Transactions nest (an inner one commits into
// the outer one).
class Transaction {
 public:
  Transaction();
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  DWORD status() const;  // Success when the transaction began
  DWORD commit();
  void rollback();

 private:
  std::unique_ptr<detail::Scope> m_scope;
};

}  // namespace plat::registry
