// The connections of a device's server, each served on a thread of its own that marks it
// finished at its end: those that have ended are taken out and their threads joined.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace sim::host {

// Takes the finished connections (every one, with all) out of the list held under mu, then
// joins their threads outside the lock.
template <class Connection>
void reapConnections(std::mutex& mu, std::list<std::unique_ptr<Connection>>& connections, bool all,
                     std::thread Connection::*thread) {
  std::list<std::unique_ptr<Connection>> done;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = connections.begin(); it != connections.end();) {
      if (all || (*it)->finished) {
        done.push_back(std::move(*it));
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done)
    if (((*c).*thread).joinable()) ((*c).*thread).join();
}

}  // namespace sim::host
