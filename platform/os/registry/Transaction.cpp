// A public transaction scope over the registry database.
#include "Transaction.h"

#include "RegistryDatabase.h"

namespace plat::registry {

Transaction::Transaction() : m_scope(std::make_unique<detail::Scope>(detail::Scope::Write)) {}
Transaction::~Transaction() = default;
DWORD Transaction::status() const { return m_scope->status(); }
DWORD Transaction::commit() { return m_scope->commit(); }
void Transaction::rollback() { m_scope->rollback(); }

}  // namespace plat::registry
