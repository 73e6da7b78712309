// Security descriptors in their self-relative binary form: header, owner SID, group
// SID, then the DACL (header and one access-allowed entry).
#include "hal/ComSecurity.h"

#include "platform/os/base/Process.h"

namespace hal {
namespace {

void putU16(std::vector<BYTE>& out, WORD v) {
  out.push_back(static_cast<BYTE>(v));
  out.push_back(static_cast<BYTE>(v >> 8));
}

void putU32(std::vector<BYTE>& out, DWORD v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

bool validSid(const std::vector<BYTE>& sid) {
  return sid.size() >= 8 && sid[0] == 1 && sid[1] <= 15 && sid.size() == 8u + 4u * sid[1];
}

}  // namespace

std::vector<BYTE> MakeEveryoneDescriptor(DWORD rights) {
  const std::vector<BYTE> user = plat::currentUserSid();
  if (!validSid(user)) return {};
  const std::vector<BYTE> everyone = plat::everyoneSid();

  constexpr DWORD kHeader = 20;
  const DWORD ownerOffset = kHeader;
  const DWORD groupOffset = ownerOffset + static_cast<DWORD>(user.size());
  const DWORD daclOffset = groupOffset + static_cast<DWORD>(user.size());
  const WORD aceSize = static_cast<WORD>(8 + everyone.size());
  const WORD aclSize = static_cast<WORD>(8 + aceSize);

  std::vector<BYTE> sd;
  sd.push_back(1);  // revision
  sd.push_back(0);
  putU16(sd, 0x8004);  // self-relative, DACL present
  putU32(sd, ownerOffset);
  putU32(sd, groupOffset);
  putU32(sd, 0);  // no SACL
  putU32(sd, daclOffset);
  sd.insert(sd.end(), user.begin(), user.end());
  sd.insert(sd.end(), user.begin(), user.end());
  // ACL header: revision 2, size, one entry.
  sd.push_back(2);
  sd.push_back(0);
  putU16(sd, aclSize);
  putU16(sd, 1);
  putU16(sd, 0);
  // ACCESS_ALLOWED_ACE: type 0, flags 0, size, mask, SID.
  sd.push_back(0);
  sd.push_back(0);
  putU16(sd, aceSize);
  putU32(sd, rights);
  sd.insert(sd.end(), everyone.begin(), everyone.end());
  return sd;
}

}  // namespace hal
