// The execute-command requests the ASPI library has under way: each carried out on a
// thread of its own over a connection of its own, so that SendASPI32Command returns at once
// with the request pending. A request ends when the device answers, when the library's
// time-out runs out, or when an abort request names it; the library's unloading aborts and
// waits for every request still under way.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "platform/os/base/Types.h"
#include "platform/os/base/UniqueFd.h"
#include "platform/os/scsi/AspiApi.h"

namespace plat::scsi {

// Writes the request's status and sets its event (with SRB_EVENT_NOTIFY): the last the
// library does with a request, which it does not touch after the status.
void endRequest(SRB_ExecSCSICmd& srb, BYTE status);

class AspiRequests {
 public:
  // Carries a request over its connection, filling every field but the status, which it
  // returns; aborted tells that an abort named the request (and shut its connection).
  using Work = std::function<BYTE(int fd, const std::atomic<bool>& aborted)>;

  AspiRequests() = default;
  AspiRequests(const AspiRequests&) = delete;
  AspiRequests& operator=(const AspiRequests&) = delete;
  ~AspiRequests();

  // Marks the request pending and starts work on it over connection, a descriptor it takes
  // over; SS_PENDING, or the status it ended with at once when no thread could be started.
  BYTE start(SRB_ExecSCSICmd& srb, int connection, Work work);
  // Ends the pending request srb: SS_COMP when it was under way (it then ends with
  // SS_ABORTED), SS_ABORT_FAIL when the library has no such request.
  BYTE abort(const void* srb);

 private:
  struct Request {
    SRB_ExecSCSICmd* srb = nullptr;
    plat::UniqueFd connection;
    std::atomic<bool> aborted{false};
    bool finished = false;  // its work is done; its status may be being written
    std::thread thread;
  };

  static void identify(std::promise<void>& identified);
  void run(Request& request, const Work& work);
  // Joins the threads of requests that have ended and lets them go.
  void reapFinished();

  std::mutex m_mu;
  std::list<Request> m_requests;
};

}  // namespace plat::scsi
