// The ten fixed identities of the service's installed copies (class and AppID per
// instance digit) and the identifiers every copy shares. They never change between
// versions: clients find the copies by them.
#pragma once

#include "common/ClassIds.h"

namespace hal {

struct InstanceIdentity {
  CLSID clsid;
  GUID appId;
};

inline constexpr InstanceIdentity kInstanceTable[10] = {
    {CLSID_PLXHALFL5180_0, plat::guidConstant("29F79F76-9EF7-40BC-863A-A2CC6732902D")},
    {CLSID_PLXHALFL5180_1, plat::guidConstant("F5390D84-5CAF-45FD-9E21-DF6D07A91A0B")},
    {CLSID_PLXHALFL5180_2, plat::guidConstant("09D3FE24-DE2A-414F-9C04-B7E25DA80CA9")},
    {CLSID_PLXHALFL5180_3, plat::guidConstant("F3F9A8FD-17B7-4951-B250-22D72AEA2C95")},
    {CLSID_PLXHALFL5180_4, plat::guidConstant("7BB73755-4963-4DF0-BE03-C3D3353D0C5A")},
    {CLSID_PLXHALFL5180_5, plat::guidConstant("62C61C5F-DA73-4712-B5D3-9BF3DA133182")},
    {CLSID_PLXHALFL5180_6, plat::guidConstant("6CE4CA13-649E-4023-9B72-DDC43276C416")},
    {CLSID_PLXHALFL5180_7, plat::guidConstant("7FC3BEDC-B01C-434F-9D83-0AE0E9C3C14A")},
    {CLSID_PLXHALFL5180_8, plat::guidConstant("A60C0AEC-4B17-479B-8C90-03BB69A334D0")},
    {CLSID_PLXHALFL5180_9, plat::guidConstant("E8B56B36-473E-4151-9924-1FF867232799")},
};

// The program's type library (PLXHALFL5180ServiceLib); never registered by the service.
inline constexpr GUID LIBID_PLXHALFL5180ServiceLib = plat::guidConstant("F72DD302-32BE-4544-A200-12483C18FA9A");
// The component category of every hardware-abstraction class.
inline constexpr GUID CATID_PLXHALScanners = plat::guidConstant("00706390-2915-4B6C-99BD-90E66DAD87C4");
// The in-process module's class (common/ClassIds.h), handed to the other components as INPROC_CLSID.
using ::CLSID_PLXHALFL5180InProc;

}  // namespace hal
