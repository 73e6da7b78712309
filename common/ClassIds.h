// The system's own class identities: the service's ten copies (FL5180HV, one class per
// instance digit), the in-process module (FL5180IP) and the button-launcher bridge (TPFL5180). The service, the
// in-process module and the machine's tools all name them, so they live here, beside the other code those components
// share. They never change between versions: clients find the classes by them.
#pragma once

#include "platform/os/com/Unknown.h"

// The class identities of the service's copies, one per instance digit 0 to 9.
inline constexpr CLSID CLSID_PLXHALFL5180_0 = plat::guidConstant("4C545801-0BF1-4ACC-AAFF-529746787B33");
inline constexpr CLSID CLSID_PLXHALFL5180_1 = plat::guidConstant("41CE4A98-E4C3-40F3-A90B-B74B3D121666");
inline constexpr CLSID CLSID_PLXHALFL5180_2 = plat::guidConstant("B0DA66BA-3440-4E15-B98B-1D7B9AC34D2F");
inline constexpr CLSID CLSID_PLXHALFL5180_3 = plat::guidConstant("B61C76E8-F4EB-4E65-8C05-93F376B3EBED");
inline constexpr CLSID CLSID_PLXHALFL5180_4 = plat::guidConstant("62CA2A27-51EF-455B-A1E1-07542775CB7A");
inline constexpr CLSID CLSID_PLXHALFL5180_5 = plat::guidConstant("43CE4B05-9626-4133-979B-87CA2FB7CCDB");
inline constexpr CLSID CLSID_PLXHALFL5180_6 = plat::guidConstant("33DFF8EF-3650-47DA-856C-086BC4B3B224");
inline constexpr CLSID CLSID_PLXHALFL5180_7 = plat::guidConstant("61D95738-8C27-4D37-909B-9436ACEF15F8");
inline constexpr CLSID CLSID_PLXHALFL5180_8 = plat::guidConstant("2F335AA3-94CC-4D51-868C-2BD871960D9C");
inline constexpr CLSID CLSID_PLXHALFL5180_9 = plat::guidConstant("044BE213-05DA-4C10-BD15-EA45152486B4");

// The same ten in the order of their instance digits.
inline constexpr CLSID kPLXHALFL5180Classes[10] = {
    CLSID_PLXHALFL5180_0, CLSID_PLXHALFL5180_1, CLSID_PLXHALFL5180_2, CLSID_PLXHALFL5180_3, CLSID_PLXHALFL5180_4,
    CLSID_PLXHALFL5180_5, CLSID_PLXHALFL5180_6, CLSID_PLXHALFL5180_7, CLSID_PLXHALFL5180_8, CLSID_PLXHALFL5180_9,
};

// The class of the in-process module FL5180IP.dll, which the capture host loads for
// the scanner; the service's registration hands it on as the device key's INPROC_CLSID.
inline constexpr CLSID CLSID_PLXHALFL5180InProc = plat::guidConstant("90D23092-7718-491E-B5DF-E3A2179A50D3");

// The class of the button-launcher bridge TPFL5180.dll. The service names the
// launcher's button objects with it ("Global\{<this class>}!<FriendlyName>!..."), so
// the two must agree.
inline constexpr CLSID CLSID_FL5180_Scanner = plat::guidConstant("6E1E0C6A-51F0-4B5A-9D0C-5180B7A1D0E1");
