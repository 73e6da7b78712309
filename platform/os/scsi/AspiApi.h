// The ASPI library "WNASPI32.DLL" of a host adapter: its two exports and the
// execute-command request block, as the machine's stand-in library offers them to the
// programs that load it by name.
#pragma once

#include <cstddef>

#include "platform/os/base/Types.h"

namespace plat::scsi {

// GetASPI32SupportInfo: bits 8-15 the status, bits 0-7 the number of host adapters.
inline constexpr BYTE SS_PENDING = 0x00;
inline constexpr BYTE SS_COMP = 0x01;
inline constexpr BYTE SS_ABORTED = 0x02;
inline constexpr BYTE SS_ABORT_FAIL = 0x03;
inline constexpr BYTE SS_ERR = 0x04;
inline constexpr BYTE SS_INVALID_CMD = 0x80;
inline constexpr BYTE SS_INVALID_HA = 0x81;
inline constexpr BYTE SS_NO_DEVICE = 0x82;
inline constexpr BYTE SS_NO_ADAPTERS = 0xE8;

inline constexpr BYTE SC_EXEC_SCSI_CMD = 0x02;
inline constexpr BYTE SC_ABORT_SRB = 0x03;

// SRB_Flags.
inline constexpr BYTE SRB_DIR_IN = 0x08;
inline constexpr BYTE SRB_DIR_OUT = 0x10;
inline constexpr BYTE SRB_EVENT_NOTIFY = 0x40;

// SRB_TargStat.
inline constexpr BYTE TARGET_STATUS_CHECK_CONDITION = 0x02;

inline constexpr std::size_t kAspiSenseLength = 22;

// The execute-command request block. SRB_PostProc is, with SRB_EVENT_NOTIFY, the event
// the library sets when the request is done (a plat::Event of the caller's); the status
// fields are written when the request ends.
struct SRB_ExecSCSICmd {
  BYTE SRB_Cmd;
  BYTE SRB_Status;
  BYTE SRB_HaId;
  BYTE SRB_Flags;
  DWORD SRB_Hdr_Rsvd;
  BYTE SRB_Target;
  BYTE SRB_Lun;
  WORD SRB_Rsvd1;
  DWORD SRB_BufLen;
  BYTE* SRB_BufPointer;
  BYTE SRB_SenseLen;
  BYTE SRB_CDBLen;
  BYTE SRB_HaStat;
  BYTE SRB_TargStat;
  void* SRB_PostProc;
  BYTE SRB_Rsvd2[20];
  BYTE CDBByte[16];
  BYTE SenseArea[kAspiSenseLength + 2];
};

// The abort request: asks the library to end the pending request SRB_ToAbort at once (it
// then ends with SS_ABORTED and its event is set).
struct SRB_Abort {
  BYTE SRB_Cmd;
  BYTE SRB_Status;
  BYTE SRB_HaId;
  BYTE SRB_Flags;
  DWORD SRB_Hdr_Rsvd;
  void* SRB_ToAbort;
};

using GetASPI32SupportInfoFn = DWORD (*)();
using SendASPI32CommandFn = DWORD (*)(void* request);

}  // namespace plat::scsi
