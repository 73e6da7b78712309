// The ASPI library's requests under way.
#include "platform/os/scsi/AspiRequests.h"

#include <sys/socket.h>

#include <future>
#include <system_error>
#include <utility>

#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/kernelobjects/TaskIdentity.h"

namespace plat::scsi {

void endRequest(SRB_ExecSCSICmd& srb, BYTE status) {
  // The event is set through a handle of the library's own: once the status is written the
  // caller may close its handle and let the request go.
  plat::Event event;
  if ((srb.SRB_Flags & SRB_EVENT_NOTIFY) != 0 && srb.SRB_PostProc != nullptr)
    event = *static_cast<plat::Event*>(srb.SRB_PostProc);
  std::atomic_ref<BYTE>(srb.SRB_Status).store(status);
  if (event) event.set();
}

AspiRequests::~AspiRequests() {
  {
    std::lock_guard lock(m_mu);
    for (Request& r : m_requests) {
      r.aborted = true;
      ::shutdown(r.connection.get(), SHUT_RDWR);
    }
  }
  for (Request& r : m_requests)
    if (r.thread.joinable()) r.thread.join();
}

BYTE AspiRequests::start(SRB_ExecSCSICmd& srb, int connection, Work work) {
  reapFinished();
  std::atomic_ref<BYTE>(srb.SRB_Status).store(SS_PENDING);
  std::lock_guard lock(m_mu);
  Request& request = m_requests.emplace_back();
  request.srb = &srb;
  request.connection.reset(connection);
  try {
    std::promise<void> identified;
    std::future<void> ready = identified.get_future();
    request.thread =
        std::thread([this, &request, work = std::move(work), identified = std::move(identified)]() mutable {
          identify(identified);
          run(request, work);
        });
    ready.wait();
  } catch (const std::system_error&) {
    m_requests.pop_back();
    endRequest(srb, SS_ERR);
    return SS_ERR;
  }
  return SS_PENDING;
}

BYTE AspiRequests::abort(const void* srb) {
  std::lock_guard lock(m_mu);
  for (Request& r : m_requests) {
    if (r.srb != srb || r.finished) continue;
    r.aborted = true;
    ::shutdown(r.connection.get(), SHUT_RDWR);
    return SS_COMP;
  }
  return SS_ABORT_FAIL;
}

// A request's thread takes its identity for the kernel objects before the request is told
// pending: that registers its thread-local storage, which needs the loader's lock, and an
// unload of the library holds that lock while it waits for the thread to end the request
// and set its event.
void AspiRequests::identify(std::promise<void>& identified) {
  (void)plat::kdetail::currentTask();
  identified.set_value();
}

// The request is finished before its status is written, so that an abort that comes later
// fails rather than naming a request the caller may already have let go.
void AspiRequests::run(Request& request, const Work& work) {
  const BYTE status = work(request.connection.get(), request.aborted);
  SRB_ExecSCSICmd* srb = nullptr;
  {
    std::lock_guard lock(m_mu);
    request.finished = true;
    srb = request.srb;
    // The connection goes with the request's end, not with the next request.
    request.connection.reset();
  }
  endRequest(*srb, status);
}

void AspiRequests::reapFinished() {
  std::list<Request> ended;
  {
    std::lock_guard lock(m_mu);
    for (auto it = m_requests.begin(); it != m_requests.end();) {
      const auto next = std::next(it);
      if (it->finished) ended.splice(ended.end(), m_requests, it);
      it = next;
    }
  }
  for (Request& r : ended)
    if (r.thread.joinable()) r.thread.join();
}

}  // namespace plat::scsi
