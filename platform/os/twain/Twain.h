// The TWAIN interface between an application (acting as its own source manager) and a
// data source: scalar types, the records that cross the interface, the triplet numbers
// (data groups, data argument types, messages), return and condition codes, capability
// numbers and their values, and the entry-point types.
//
// Numbers are those of the TWAIN 2.2 standard, plus the private numbers the scanner's
// own data source understands (marked "private"). Only what the system uses is declared.
//
// Records use 2-byte packing, the layout the 32-bit data source expects: a TW_IDENTITY
// is 156 bytes and a TW_IMAGEINFO 42. The pointer-free records have the same layout in
// both bitnesses; the records that carry a pointer or a handle grow in a 64-bit build,
// and their 32-bit layout is checked only there.
//
// Calling convention: on 32-bit x86 Linux every entry point (DS_Entry, the source
// manager's entry point and its memory functions) is a plain C function with the
// platform's default convention, cdecl: the caller pops the arguments. No stdcall
// attribute is used, on either side, in either bitness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace twain {

// --- Scalar types -----------------------------------------------------------------
using TW_INT8 = std::int8_t;
using TW_INT16 = std::int16_t;
using TW_INT32 = std::int32_t;
using TW_UINT8 = std::uint8_t;
using TW_UINT16 = std::uint16_t;
using TW_UINT32 = std::uint32_t;
using TW_BOOL = std::uint16_t;
using TW_UINTPTR = std::uintptr_t;
using TW_MEMREF = void*;
using TW_HANDLE = void*;

// Fixed-length texts: room for the characters, a terminating zero and a pad byte.
using TW_STR32 = char[34];
using TW_STR64 = char[66];
using TW_STR128 = char[130];
using TW_STR255 = char[256];

inline constexpr TW_BOOL TW_FALSE = 0;
inline constexpr TW_BOOL TW_TRUE = 1;

#pragma pack(push, 2)

// --- Records ----------------------------------------------------------------------

// A signed 16.16 fixed-point number: Whole + Frac / 65536.
struct TW_FIX32 {
  TW_INT16 Whole;
  TW_UINT16 Frac;
};

struct TW_VERSION {
  TW_UINT16 MajorNum;
  TW_UINT16 MinorNum;
  TW_UINT16 Language;
  TW_UINT16 Country;
  TW_STR32 Info;
};

struct TW_IDENTITY {
  TW_UINT32 Id;
  TW_VERSION Version;
  TW_UINT16 ProtocolMajor;
  TW_UINT16 ProtocolMinor;
  TW_UINT32 SupportedGroups;
  TW_STR32 Manufacturer;
  TW_STR32 ProductFamily;
  TW_STR32 ProductName;
};
using pTW_IDENTITY = TW_IDENTITY*;

// A capability negotiation: the container is a global-memory block holding one of
// TW_ONEVALUE, TW_ENUMERATION, TW_ARRAY or TW_RANGE, as ConType says.
struct TW_CAPABILITY {
  TW_UINT16 Cap;
  TW_UINT16 ConType;
  TW_HANDLE hContainer;
};

// Item holds the value itself, of ItemType, in its first bytes.
struct TW_ONEVALUE {
  TW_UINT16 ItemType;
  TW_UINT32 Item;
};

// NumItems items of ItemType follow from ItemList on, packed by item size.
struct TW_ENUMERATION {
  TW_UINT16 ItemType;
  TW_UINT32 NumItems;
  TW_UINT32 CurrentIndex;
  TW_UINT32 DefaultIndex;
  TW_UINT8 ItemList[1];
};

struct TW_ARRAY {
  TW_UINT16 ItemType;
  TW_UINT32 NumItems;
  TW_UINT8 ItemList[1];
};

struct TW_RANGE {
  TW_UINT16 ItemType;
  TW_UINT32 MinValue;
  TW_UINT32 MaxValue;
  TW_UINT32 StepSize;
  TW_UINT32 DefaultValue;
  TW_UINT32 CurrentValue;
};

struct TW_USERINTERFACE {
  TW_BOOL ShowUI;
  TW_BOOL ModalUI;
  TW_HANDLE hParent;
};

// pEvent is the application's window message; the source answers with TWMessage.
struct TW_EVENT {
  TW_MEMREF pEvent;
  TW_UINT16 TWMessage;
};

struct TW_STATUS {
  TW_UINT16 ConditionCode;
  TW_UINT16 Data;
};

struct TW_PENDINGXFERS {
  TW_UINT16 Count;
  TW_UINT32 EOJ;
};

struct TW_SETUPMEMXFER {
  TW_UINT32 MinBufSize;
  TW_UINT32 MaxBufSize;
  TW_UINT32 Preferred;
};

// Flags says who owns TheMem and whether it is a pointer or a handle (TWMF_).
struct TW_MEMORY {
  TW_UINT32 Flags;
  TW_UINT32 Length;
  TW_MEMREF TheMem;
};

struct TW_IMAGEMEMXFER {
  TW_UINT16 Compression;
  TW_UINT32 BytesPerRow;
  TW_UINT32 Columns;
  TW_UINT32 Rows;
  TW_UINT32 XOffset;
  TW_UINT32 YOffset;
  TW_UINT32 BytesWritten;
  TW_MEMORY Memory;
};

struct TW_IMAGEINFO {
  TW_FIX32 XResolution;
  TW_FIX32 YResolution;
  TW_INT32 ImageWidth;
  TW_INT32 ImageLength;
  TW_INT16 SamplesPerPixel;
  TW_INT16 BitsPerSample[8];
  TW_INT16 BitsPerPixel;
  TW_BOOL Planar;
  TW_INT16 PixelType;
  TW_UINT16 Compression;
};

struct TW_FRAME {
  TW_FIX32 Left;
  TW_FIX32 Top;
  TW_FIX32 Right;
  TW_FIX32 Bottom;
};

struct TW_IMAGELAYOUT {
  TW_FRAME Frame;
  TW_UINT32 DocumentNumber;
  TW_UINT32 PageNumber;
  TW_UINT32 FrameNumber;
};

// One entry of a response curve: the output of each channel for input level Index.
struct TW_ELEMENT8 {
  TW_UINT8 Index;
  TW_UINT8 Channel1;
  TW_UINT8 Channel2;
  TW_UINT8 Channel3;
};

// A full curve has 256 entries from Response on.
struct TW_GRAYRESPONSE {
  TW_ELEMENT8 Response[1];
};

struct TW_RGBRESPONSE {
  TW_ELEMENT8 Response[1];
};

// The source's way of telling the source manager a message (DAT_CALLBACK,
// MSG_INVOKE_CALLBACK): Message is the message to deliver.
struct TW_CALLBACK {
  TW_MEMREF CallBackProc;
  TW_UINT32 RefCon;
  TW_UINT16 Message;
};

// One piece of extended image information. Item holds the value itself when it fits
// (NumItems 1 of a type up to four bytes), else a handle to the values.
struct TW_INFO {
  TW_UINT16 InfoID;
  TW_UINT16 ItemType;
  TW_UINT16 NumItems;
  TW_UINT16 ReturnCode;
  TW_UINTPTR Item;
};

// NumInfos entries follow from Info on.
struct TW_EXTIMAGEINFO {
  TW_UINT32 NumInfos;
  TW_INFO Info[1];
};

#pragma pack(pop)

// --- Entry points -----------------------------------------------------------------

// The source manager's entry point, which the source calls back through.
using DSMENTRYPROC = TW_UINT16 (*)(pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                                   TW_MEMREF data);
// The source's entry point, exported by the source's library as "DS_Entry".
using DSENTRYPROC = TW_UINT16 (*)(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
// The source manager's memory functions handed to the source.
using DSM_MEMALLOCATE = TW_HANDLE (*)(TW_UINT32 size);
using DSM_MEMFREE = void (*)(TW_HANDLE handle);
using DSM_MEMLOCK = TW_MEMREF (*)(TW_HANDLE handle);
using DSM_MEMUNLOCK = void (*)(TW_HANDLE handle);

inline constexpr char kDsEntryExport[] = "DS_Entry";

#pragma pack(push, 2)
// Handed to the source through DAT_ENTRYPOINT / MSG_SET; Size is the record's size.
struct TW_ENTRYPOINT {
  TW_UINT32 Size;
  DSMENTRYPROC DSM_Entry;
  DSM_MEMALLOCATE DSM_MemAllocate;
  DSM_MEMFREE DSM_MemFree;
  DSM_MEMLOCK DSM_MemLock;
  DSM_MEMUNLOCK DSM_MemUnlock;
};
#pragma pack(pop)

// --- Data groups and their flags in SupportedGroups -----------------------------
inline constexpr TW_UINT32 DG_CONTROL = 0x0001;
inline constexpr TW_UINT32 DG_IMAGE = 0x0002;
inline constexpr TW_UINT32 DG_AUDIO = 0x0004;
inline constexpr TW_UINT32 DF_DSM2 = 0x10000000;
inline constexpr TW_UINT32 DF_APP2 = 0x20000000;
inline constexpr TW_UINT32 DF_DS2 = 0x40000000;
inline constexpr TW_UINT32 DG_MASK = 0xFFFF;

// --- Data argument types ---------------------------------------------------------
inline constexpr TW_UINT16 DAT_NULL = 0x0000;
inline constexpr TW_UINT16 DAT_CAPABILITY = 0x0001;
inline constexpr TW_UINT16 DAT_EVENT = 0x0002;
inline constexpr TW_UINT16 DAT_IDENTITY = 0x0003;
inline constexpr TW_UINT16 DAT_PARENT = 0x0004;
inline constexpr TW_UINT16 DAT_PENDINGXFERS = 0x0005;
inline constexpr TW_UINT16 DAT_SETUPMEMXFER = 0x0006;
inline constexpr TW_UINT16 DAT_SETUPFILEXFER = 0x0007;
inline constexpr TW_UINT16 DAT_STATUS = 0x0008;
inline constexpr TW_UINT16 DAT_USERINTERFACE = 0x0009;
inline constexpr TW_UINT16 DAT_XFERGROUP = 0x000A;
inline constexpr TW_UINT16 DAT_CUSTOMDSDATA = 0x000C;
inline constexpr TW_UINT16 DAT_DEVICEEVENT = 0x000D;
inline constexpr TW_UINT16 DAT_FILESYSTEM = 0x000E;
inline constexpr TW_UINT16 DAT_PASSTHRU = 0x000F;
inline constexpr TW_UINT16 DAT_CALLBACK = 0x0010;
inline constexpr TW_UINT16 DAT_STATUSUTF8 = 0x0011;
inline constexpr TW_UINT16 DAT_CALLBACK2 = 0x0012;
inline constexpr TW_UINT16 DAT_IMAGEINFO = 0x0101;
inline constexpr TW_UINT16 DAT_IMAGELAYOUT = 0x0102;
inline constexpr TW_UINT16 DAT_IMAGEMEMXFER = 0x0103;
inline constexpr TW_UINT16 DAT_IMAGENATIVEXFER = 0x0104;
inline constexpr TW_UINT16 DAT_IMAGEFILEXFER = 0x0105;
inline constexpr TW_UINT16 DAT_CIECOLOR = 0x0106;
inline constexpr TW_UINT16 DAT_GRAYRESPONSE = 0x0107;
inline constexpr TW_UINT16 DAT_RGBRESPONSE = 0x0108;
inline constexpr TW_UINT16 DAT_JPEGCOMPRESSION = 0x0109;
inline constexpr TW_UINT16 DAT_PALETTE8 = 0x010A;
inline constexpr TW_UINT16 DAT_EXTIMAGEINFO = 0x010B;
inline constexpr TW_UINT16 DAT_FILTER = 0x010C;
inline constexpr TW_UINT16 DAT_ICCPROFILE = 0x0401;
inline constexpr TW_UINT16 DAT_IMAGEMEMFILEXFER = 0x0402;
inline constexpr TW_UINT16 DAT_ENTRYPOINT = 0x0403;
inline constexpr TW_UINT16 DAT_CUSTOMBASE = 0x8000;
// Private (DG_IMAGE, MSG_GET): the page number and side of the image about to be
// transferred, laid out as a TW_EXTIMAGEINFO.
inline constexpr TW_UINT16 DAT_PRIVATE_PAGEINFO = 0x8001;

// --- Messages --------------------------------------------------------------------
inline constexpr TW_UINT16 MSG_NULL = 0x0000;
inline constexpr TW_UINT16 MSG_GET = 0x0001;
inline constexpr TW_UINT16 MSG_GETCURRENT = 0x0002;
inline constexpr TW_UINT16 MSG_GETDEFAULT = 0x0003;
inline constexpr TW_UINT16 MSG_GETFIRST = 0x0004;
inline constexpr TW_UINT16 MSG_GETNEXT = 0x0005;
inline constexpr TW_UINT16 MSG_SET = 0x0006;
inline constexpr TW_UINT16 MSG_RESET = 0x0007;
inline constexpr TW_UINT16 MSG_QUERYSUPPORT = 0x0008;
inline constexpr TW_UINT16 MSG_GETHELP = 0x0009;
inline constexpr TW_UINT16 MSG_GETLABEL = 0x000A;
inline constexpr TW_UINT16 MSG_GETLABELENUM = 0x000B;
inline constexpr TW_UINT16 MSG_SETCONSTRAINT = 0x000C;
inline constexpr TW_UINT16 MSG_XFERREADY = 0x0101;
inline constexpr TW_UINT16 MSG_CLOSEDSREQ = 0x0102;
inline constexpr TW_UINT16 MSG_CLOSEDSOK = 0x0103;
inline constexpr TW_UINT16 MSG_DEVICEEVENT = 0x0104;
inline constexpr TW_UINT16 MSG_OPENDSM = 0x0301;
inline constexpr TW_UINT16 MSG_CLOSEDSM = 0x0302;
inline constexpr TW_UINT16 MSG_OPENDS = 0x0401;
inline constexpr TW_UINT16 MSG_CLOSEDS = 0x0402;
inline constexpr TW_UINT16 MSG_USERSELECT = 0x0403;
inline constexpr TW_UINT16 MSG_DISABLEDS = 0x0501;
inline constexpr TW_UINT16 MSG_ENABLEDS = 0x0502;
inline constexpr TW_UINT16 MSG_ENABLEDSUIONLY = 0x0503;
inline constexpr TW_UINT16 MSG_PROCESSEVENT = 0x0601;
inline constexpr TW_UINT16 MSG_ENDXFER = 0x0701;
inline constexpr TW_UINT16 MSG_STOPFEEDER = 0x0702;
inline constexpr TW_UINT16 MSG_PASSTHRU = 0x0901;
inline constexpr TW_UINT16 MSG_REGISTER_CALLBACK = 0x0902;
inline constexpr TW_UINT16 MSG_INVOKE_CALLBACK = 0x0903;
inline constexpr TW_UINT16 MSG_RESETALL = 0x0A01;
inline constexpr TW_UINT16 MSG_CUSTOMBASE = 0x8000;
// Private (DG_CONTROL / DAT_IDENTITY, null origin): fill the source's identity.
inline constexpr TW_UINT16 MSG_PRIVATE_IDENTITY = 0x8001;
// Private (DG_CONTROL / DAT_USERINTERFACE): the launcher's scan-direction data and its
// raw-data-format data; the data pointer is passed through unchanged.
inline constexpr TW_UINT16 MSG_PRIVATE_SCANDIRECTION = 0x8002;
inline constexpr TW_UINT16 MSG_PRIVATE_RAWDATAFORMAT = 0x8003;

// --- Return codes ----------------------------------------------------------------
inline constexpr TW_UINT16 TWRC_SUCCESS = 0;
inline constexpr TW_UINT16 TWRC_FAILURE = 1;
inline constexpr TW_UINT16 TWRC_CHECKSTATUS = 2;
inline constexpr TW_UINT16 TWRC_CANCEL = 3;
inline constexpr TW_UINT16 TWRC_DSEVENT = 4;
inline constexpr TW_UINT16 TWRC_NOTDSEVENT = 5;
inline constexpr TW_UINT16 TWRC_XFERDONE = 6;
inline constexpr TW_UINT16 TWRC_ENDOFLIST = 7;
inline constexpr TW_UINT16 TWRC_INFONOTSUPPORTED = 8;
inline constexpr TW_UINT16 TWRC_DATANOTAVAILABLE = 9;
inline constexpr TW_UINT16 TWRC_BUSY = 10;
inline constexpr TW_UINT16 TWRC_SCANNERLOCKED = 11;
inline constexpr TW_UINT16 TWRC_CUSTOMBASE = 0x8000;

// --- Condition codes -------------------------------------------------------------
inline constexpr TW_UINT16 TWCC_SUCCESS = 0;
inline constexpr TW_UINT16 TWCC_BUMMER = 1;
inline constexpr TW_UINT16 TWCC_LOWMEMORY = 2;
inline constexpr TW_UINT16 TWCC_NODS = 3;
inline constexpr TW_UINT16 TWCC_MAXCONNECTIONS = 4;
inline constexpr TW_UINT16 TWCC_OPERATIONERROR = 5;
inline constexpr TW_UINT16 TWCC_BADCAP = 6;
inline constexpr TW_UINT16 TWCC_BADPROTOCOL = 9;
inline constexpr TW_UINT16 TWCC_BADVALUE = 10;
inline constexpr TW_UINT16 TWCC_SEQERROR = 11;
inline constexpr TW_UINT16 TWCC_BADDEST = 12;
inline constexpr TW_UINT16 TWCC_CAPUNSUPPORTED = 13;
inline constexpr TW_UINT16 TWCC_CAPBADOPERATION = 14;
inline constexpr TW_UINT16 TWCC_CAPSEQERROR = 15;
inline constexpr TW_UINT16 TWCC_DENIED = 16;
inline constexpr TW_UINT16 TWCC_FILEEXISTS = 17;
inline constexpr TW_UINT16 TWCC_FILENOTFOUND = 18;
inline constexpr TW_UINT16 TWCC_NOTEMPTY = 19;
inline constexpr TW_UINT16 TWCC_PAPERJAM = 20;
inline constexpr TW_UINT16 TWCC_PAPERDOUBLEFEED = 21;
inline constexpr TW_UINT16 TWCC_FILEWRITEERROR = 22;
inline constexpr TW_UINT16 TWCC_CHECKDEVICEONLINE = 23;
inline constexpr TW_UINT16 TWCC_INTERLOCK = 24;
inline constexpr TW_UINT16 TWCC_DAMAGEDCORNER = 25;
inline constexpr TW_UINT16 TWCC_FOCUSERROR = 26;
inline constexpr TW_UINT16 TWCC_DOCTOOLIGHT = 27;
inline constexpr TW_UINT16 TWCC_DOCTOODARK = 28;
inline constexpr TW_UINT16 TWCC_NOMEDIA = 29;
inline constexpr TW_UINT16 TWCC_CUSTOMBASE = 0x8000;
// Private conditions of the scanner's data source.
inline constexpr TW_UINT16 TWCC_PRIVATE_DOCSKEW = 0x8000;
inline constexpr TW_UINT16 TWCC_PRIVATE_SHIPLOCK = 0x8001;
inline constexpr TW_UINT16 TWCC_PRIVATE_BLANKPAGE = 0x8002;

// --- Item types ------------------------------------------------------------------
// The numeric types come first and end with TWTY_FIX32: a capability value of a type
// above it is not a number.
inline constexpr TW_UINT16 TWTY_INT8 = 0x0000;
inline constexpr TW_UINT16 TWTY_INT16 = 0x0001;
inline constexpr TW_UINT16 TWTY_INT32 = 0x0002;
inline constexpr TW_UINT16 TWTY_UINT8 = 0x0003;
inline constexpr TW_UINT16 TWTY_UINT16 = 0x0004;
inline constexpr TW_UINT16 TWTY_UINT32 = 0x0005;
inline constexpr TW_UINT16 TWTY_BOOL = 0x0006;
inline constexpr TW_UINT16 TWTY_FIX32 = 0x0007;
inline constexpr TW_UINT16 TWTY_FRAME = 0x0008;
inline constexpr TW_UINT16 TWTY_STR32 = 0x0009;
inline constexpr TW_UINT16 TWTY_STR64 = 0x000A;
inline constexpr TW_UINT16 TWTY_STR128 = 0x000B;
inline constexpr TW_UINT16 TWTY_STR255 = 0x000C;
inline constexpr TW_UINT16 TWTY_HANDLE = 0x000F;

// --- Container types -------------------------------------------------------------
inline constexpr TW_UINT16 TWON_ARRAY = 3;
inline constexpr TW_UINT16 TWON_ENUMERATION = 4;
inline constexpr TW_UINT16 TWON_ONEVALUE = 5;
inline constexpr TW_UINT16 TWON_RANGE = 6;
inline constexpr TW_UINT16 TWON_DONTCARE8 = 0xFF;
inline constexpr TW_UINT16 TWON_DONTCARE16 = 0xFFFF;
inline constexpr TW_UINT32 TWON_DONTCARE32 = 0xFFFFFFFF;
inline constexpr TW_UINT16 TWON_PROTOCOLMAJOR = 2;
inline constexpr TW_UINT16 TWON_PROTOCOLMINOR = 2;

// --- Language and country of an identity's version -------------------------------
inline constexpr TW_UINT16 TWLG_ENGLISH_USA = 13;
inline constexpr TW_UINT16 TWCY_USA = 1;

// --- Capabilities ----------------------------------------------------------------
inline constexpr TW_UINT16 CAP_XFERCOUNT = 0x0001;
inline constexpr TW_UINT16 ICAP_COMPRESSION = 0x0100;
inline constexpr TW_UINT16 ICAP_PIXELTYPE = 0x0101;
inline constexpr TW_UINT16 ICAP_UNITS = 0x0102;
inline constexpr TW_UINT16 ICAP_XFERMECH = 0x0103;
inline constexpr TW_UINT16 CAP_FEEDERENABLED = 0x1002;
inline constexpr TW_UINT16 CAP_FEEDERLOADED = 0x1003;
inline constexpr TW_UINT16 CAP_SUPPORTEDCAPS = 0x1005;
inline constexpr TW_UINT16 CAP_AUTOFEED = 0x1007;
inline constexpr TW_UINT16 CAP_INDICATORS = 0x100B;
inline constexpr TW_UINT16 CAP_PAPERDETECTABLE = 0x100D;
inline constexpr TW_UINT16 CAP_UICONTROLLABLE = 0x100E;
inline constexpr TW_UINT16 CAP_DEVICEONLINE = 0x100F;
inline constexpr TW_UINT16 CAP_DUPLEX = 0x1012;
inline constexpr TW_UINT16 CAP_DUPLEXENABLED = 0x1013;
inline constexpr TW_UINT16 CAP_AUTOMATICSENSEMEDIUM = 0x103B;
inline constexpr TW_UINT16 CAP_DOUBLEFEEDDETECTION = 0x103F;
inline constexpr TW_UINT16 CAP_DOUBLEFEEDDETECTIONLENGTH = 0x1040;
inline constexpr TW_UINT16 CAP_DOUBLEFEEDDETECTIONSENSITIVITY = 0x1041;
inline constexpr TW_UINT16 CAP_DOUBLEFEEDDETECTIONRESPONSE = 0x1042;
inline constexpr TW_UINT16 ICAP_BRIGHTNESS = 0x1101;
inline constexpr TW_UINT16 ICAP_CONTRAST = 0x1103;
inline constexpr TW_UINT16 ICAP_FILTER = 0x1106;
inline constexpr TW_UINT16 ICAP_HALFTONES = 0x1109;
inline constexpr TW_UINT16 ICAP_PHYSICALWIDTH = 0x1111;
inline constexpr TW_UINT16 ICAP_PHYSICALHEIGHT = 0x1112;
inline constexpr TW_UINT16 ICAP_XNATIVERESOLUTION = 0x1116;
inline constexpr TW_UINT16 ICAP_YNATIVERESOLUTION = 0x1117;
inline constexpr TW_UINT16 ICAP_XRESOLUTION = 0x1118;
inline constexpr TW_UINT16 ICAP_YRESOLUTION = 0x1119;
inline constexpr TW_UINT16 ICAP_ROTATION = 0x1121;
inline constexpr TW_UINT16 ICAP_THRESHOLD = 0x1123;
inline constexpr TW_UINT16 ICAP_BITDEPTH = 0x112B;
inline constexpr TW_UINT16 ICAP_BITDEPTHREDUCTION = 0x112C;
inline constexpr TW_UINT16 ICAP_MINIMUMHEIGHT = 0x1130;
inline constexpr TW_UINT16 ICAP_MINIMUMWIDTH = 0x1131;
inline constexpr TW_UINT16 ICAP_AUTODISCARDBLANKPAGES = 0x1134;
inline constexpr TW_UINT16 ICAP_NOISEFILTER = 0x1148;
inline constexpr TW_UINT16 ICAP_OVERSCAN = 0x1149;
inline constexpr TW_UINT16 ICAP_AUTOMATICBORDERDETECTION = 0x1150;
inline constexpr TW_UINT16 ICAP_AUTOMATICDESKEW = 0x1151;
inline constexpr TW_UINT16 ICAP_AUTOMATICROTATE = 0x1152;
inline constexpr TW_UINT16 ICAP_AUTOMATICLENGTHDETECTION = 0x1158;
inline constexpr TW_UINT16 ICAP_AUTOMATICCOLORENABLED = 0x1159;
inline constexpr TW_UINT16 CAP_CUSTOMBASE = 0x8000;
// Private capabilities of the scanner's data source, named by the setting each
// carries.
inline constexpr TW_UINT16 CAP_PRIVATE_MIRROR = 0x8035;           // TWTY_BOOL
inline constexpr TW_UINT16 CAP_PRIVATE_EDGECLEANUP = 0x8036;      // TWTY_INT32
inline constexpr TW_UINT16 CAP_PRIVATE_LONGDOCUMENT = 0x8046;     // TWTY_BOOL, TRUE for a long page
inline constexpr TW_UINT16 CAP_PRIVATE_ENDORSER = 0x8062;         // TWTY_UINT16
inline constexpr TW_UINT16 CAP_PRIVATE_VRSGAMMAMODE = 0x8067;     // TWTY_UINT16, 2 with VRS gamma
inline constexpr TW_UINT16 CAP_PRIVATE_JPEG = 0x806C;             // TWTY_BOOL
inline constexpr TW_UINT16 CAP_PRIVATE_FLIPBACKSIDE = 0x807B;     // TWTY_BOOL
inline constexpr TW_UINT16 CAP_PRIVATE_LONGDOCUMENTOFF = 0x8087;  // TWTY_BOOL, FALSE for a long page
inline constexpr TW_UINT16 CAP_PRIVATE_VRSGAMMA = 0x808B;         // TWTY_BOOL

// --- Capability values -----------------------------------------------------------
// ICAP_UNITS
inline constexpr TW_UINT16 TWUN_INCHES = 0;
inline constexpr TW_UINT16 TWUN_CENTIMETERS = 1;
inline constexpr TW_UINT16 TWUN_PICAS = 2;
inline constexpr TW_UINT16 TWUN_POINTS = 3;
inline constexpr TW_UINT16 TWUN_TWIPS = 4;
inline constexpr TW_UINT16 TWUN_PIXELS = 5;
inline constexpr TW_UINT16 TWUN_MILLIMETERS = 6;
// ICAP_XFERMECH
inline constexpr TW_UINT16 TWSX_NATIVE = 0;
inline constexpr TW_UINT16 TWSX_FILE = 1;
inline constexpr TW_UINT16 TWSX_MEMORY = 2;
inline constexpr TW_UINT16 TWSX_MEMFILE = 4;
// ICAP_PIXELTYPE
inline constexpr TW_UINT16 TWPT_BW = 0;
inline constexpr TW_UINT16 TWPT_GRAY = 1;
inline constexpr TW_UINT16 TWPT_RGB = 2;
inline constexpr TW_UINT16 TWPT_PALETTE = 3;
inline constexpr TW_UINT16 TWPT_CMY = 4;
inline constexpr TW_UINT16 TWPT_CMYK = 5;
// ICAP_BITDEPTHREDUCTION
inline constexpr TW_UINT16 TWBR_THRESHOLD = 0;
inline constexpr TW_UINT16 TWBR_HALFTONE = 1;
inline constexpr TW_UINT16 TWBR_CUSTHALFTONE = 2;
inline constexpr TW_UINT16 TWBR_DIFFUSION = 3;
inline constexpr TW_UINT16 TWBR_DYNAMICTHRESHOLD = 4;
// ICAP_FILTER
inline constexpr TW_UINT16 TWFT_RED = 0;
inline constexpr TW_UINT16 TWFT_GREEN = 1;
inline constexpr TW_UINT16 TWFT_BLUE = 2;
inline constexpr TW_UINT16 TWFT_NONE = 3;
// ICAP_COMPRESSION
inline constexpr TW_UINT16 TWCP_NONE = 0;
inline constexpr TW_UINT16 TWCP_PACKBITS = 1;
inline constexpr TW_UINT16 TWCP_GROUP4 = 5;
inline constexpr TW_UINT16 TWCP_JPEG = 6;
// CAP_DOUBLEFEEDDETECTION
inline constexpr TW_UINT16 TWDF_ULTRASONIC = 0;
inline constexpr TW_UINT16 TWDF_BYLENGTH = 1;
inline constexpr TW_UINT16 TWDF_INFRARED = 2;
// CAP_DOUBLEFEEDDETECTIONRESPONSE
inline constexpr TW_UINT16 TWDP_STOP = 0;
inline constexpr TW_UINT16 TWDP_STOPANDWAIT = 1;
inline constexpr TW_UINT16 TWDP_SOUND = 2;
inline constexpr TW_UINT16 TWDP_DONOTIMPRINT = 3;
// ICAP_AUTODISCARDBLANKPAGES (TWTY_INT32); a positive value is a size in bytes.
inline constexpr TW_INT32 TWBP_DISABLE = -2;
inline constexpr TW_INT32 TWBP_AUTO = -1;
// TW_MEMORY Flags
inline constexpr TW_UINT32 TWMF_APPOWNS = 0x0001;
inline constexpr TW_UINT32 TWMF_DSMOWNS = 0x0002;
inline constexpr TW_UINT32 TWMF_DSOWNS = 0x0004;
inline constexpr TW_UINT32 TWMF_POINTER = 0x0008;
inline constexpr TW_UINT32 TWMF_HANDLE = 0x0010;
// TWEI_PAGESIDE values
inline constexpr TW_UINT16 TWCS_BOTH = 0;
inline constexpr TW_UINT16 TWCS_TOP = 1;
inline constexpr TW_UINT16 TWCS_BOTTOM = 2;

// --- Extended image information --------------------------------------------------
inline constexpr TW_UINT16 TWEI_DOCUMENTNUMBER = 0x123A;
inline constexpr TW_UINT16 TWEI_PAGENUMBER = 0x123B;  // TWTY_UINT32
inline constexpr TW_UINT16 TWEI_PAGESIDE = 0x1245;    // TWTY_UINT16, a TWCS_ value

// --- Item sizes ------------------------------------------------------------------
// The size in bytes of one item of a numeric item type inside a container; 0 for a
// type that is not a number (frames, texts, handles, unknown numbers).
constexpr std::size_t ItemSize(TW_UINT16 itemType) {
  switch (itemType) {
    case TWTY_INT8:
    case TWTY_UINT8:
      return 1;
    case TWTY_INT16:
    case TWTY_UINT16:
    case TWTY_BOOL:
      return 2;
    case TWTY_INT32:
    case TWTY_UINT32:
    case TWTY_FIX32:
      return 4;
    default:
      return 0;
  }
}

// --- TW_FIX32 conversions --------------------------------------------------------
// The 16.16 value as one signed 32-bit number (Whole * 65536 + Frac).
constexpr TW_INT32 Fix32Raw(TW_FIX32 value) {
  return static_cast<TW_INT32>(value.Whole) * 65536 + static_cast<TW_INT32>(value.Frac);
}

// The TW_FIX32 of a signed 32-bit 16.16 number: bits 16 to 31 and bits 0 to 15.
constexpr TW_FIX32 Fix32FromRaw(TW_INT32 raw) {
  return TW_FIX32{static_cast<TW_INT16>(raw >> 16), static_cast<TW_UINT16>(raw & 0xFFFF)};
}

// An integer as a TW_FIX32; integers outside -32768 to 32767 are clamped to the
// nearest value a TW_FIX32 holds.
constexpr TW_FIX32 Fix32FromInt(std::int64_t value) {
  if (value < -32768) {
    return TW_FIX32{-32768, 0};
  }
  if (value > 32767) {
    return TW_FIX32{32767, 0};
  }
  return TW_FIX32{static_cast<TW_INT16>(value), 0};
}

// The nearest integer, halves rounded up (toward +infinity): 1.5 gives 2, -1.5 gives -1.
constexpr TW_INT32 Fix32ToInt(TW_FIX32 value) {
  return static_cast<TW_INT32>((static_cast<std::int64_t>(Fix32Raw(value)) + 0x8000) >> 16);
}

constexpr double Fix32ToDouble(TW_FIX32 value) { return static_cast<double>(Fix32Raw(value)) / 65536.0; }

// The nearest TW_FIX32 (halves of the last place rounded up); values beyond the range
// are clamped to its ends, and a NaN gives 0.
constexpr TW_FIX32 Fix32FromDouble(double value) {
  constexpr double kLowest = -32768.0;
  constexpr double kHighest = 32767.0 + 65535.0 / 65536.0;
  if (!(value == value)) {
    return TW_FIX32{0, 0};
  }
  if (value <= kLowest) {
    return Fix32FromRaw(INT32_MIN);
  }
  if (value >= kHighest) {
    return Fix32FromRaw(INT32_MAX);
  }
  const double scaled = value * 65536.0 + 0.5;
  auto raw = static_cast<std::int64_t>(scaled);  // toward zero
  if (static_cast<double>(raw) > scaled) {
    --raw;  // toward -infinity
  }
  if (raw > INT32_MAX) {
    raw = INT32_MAX;
  }
  return Fix32FromRaw(static_cast<TW_INT32>(raw));
}

// --- Layout checks ---------------------------------------------------------------
// Pointer-free records: the same in both bitnesses.
static_assert(sizeof(TW_FIX32) == 4);
static_assert(sizeof(TW_STR32) == 34 && sizeof(TW_STR64) == 66 && sizeof(TW_STR128) == 130 && sizeof(TW_STR255) == 256);
static_assert(sizeof(TW_VERSION) == 42);
static_assert(offsetof(TW_VERSION, Info) == 8);
static_assert(sizeof(TW_IDENTITY) == 156);
static_assert(offsetof(TW_IDENTITY, Version) == 4);
static_assert(offsetof(TW_IDENTITY, ProtocolMajor) == 46);
static_assert(offsetof(TW_IDENTITY, ProtocolMinor) == 48);
static_assert(offsetof(TW_IDENTITY, SupportedGroups) == 50);
static_assert(offsetof(TW_IDENTITY, Manufacturer) == 54);
static_assert(offsetof(TW_IDENTITY, ProductFamily) == 88);
static_assert(offsetof(TW_IDENTITY, ProductName) == 122);
static_assert(sizeof(TW_ONEVALUE) == 6 && offsetof(TW_ONEVALUE, Item) == 2);
static_assert(offsetof(TW_ENUMERATION, NumItems) == 2);
static_assert(offsetof(TW_ENUMERATION, CurrentIndex) == 6);
static_assert(offsetof(TW_ENUMERATION, DefaultIndex) == 10);
static_assert(offsetof(TW_ENUMERATION, ItemList) == 14);
static_assert(offsetof(TW_ARRAY, NumItems) == 2 && offsetof(TW_ARRAY, ItemList) == 6);
static_assert(sizeof(TW_RANGE) == 22);
static_assert(offsetof(TW_RANGE, MinValue) == 2 && offsetof(TW_RANGE, MaxValue) == 6 &&
              offsetof(TW_RANGE, StepSize) == 10 && offsetof(TW_RANGE, DefaultValue) == 14 &&
              offsetof(TW_RANGE, CurrentValue) == 18);
static_assert(sizeof(TW_STATUS) == 4);
static_assert(sizeof(TW_PENDINGXFERS) == 6 && offsetof(TW_PENDINGXFERS, EOJ) == 2);
static_assert(sizeof(TW_SETUPMEMXFER) == 12);
static_assert(sizeof(TW_IMAGEINFO) == 42);
static_assert(offsetof(TW_IMAGEINFO, YResolution) == 4);
static_assert(offsetof(TW_IMAGEINFO, ImageWidth) == 8);
static_assert(offsetof(TW_IMAGEINFO, ImageLength) == 12);
static_assert(offsetof(TW_IMAGEINFO, SamplesPerPixel) == 16);
static_assert(offsetof(TW_IMAGEINFO, BitsPerSample) == 18);
static_assert(offsetof(TW_IMAGEINFO, BitsPerPixel) == 34);
static_assert(offsetof(TW_IMAGEINFO, Planar) == 36);
static_assert(offsetof(TW_IMAGEINFO, PixelType) == 38);
static_assert(offsetof(TW_IMAGEINFO, Compression) == 40);
static_assert(sizeof(TW_FRAME) == 16);
static_assert(sizeof(TW_IMAGELAYOUT) == 28);
static_assert(offsetof(TW_IMAGELAYOUT, DocumentNumber) == 16 && offsetof(TW_IMAGELAYOUT, PageNumber) == 20 &&
              offsetof(TW_IMAGELAYOUT, FrameNumber) == 24);
static_assert(sizeof(TW_ELEMENT8) == 4);
static_assert(offsetof(TW_IMAGEMEMXFER, BytesPerRow) == 2);
static_assert(offsetof(TW_IMAGEMEMXFER, BytesWritten) == 22);
static_assert(offsetof(TW_IMAGEMEMXFER, Memory) == 26);
static_assert(offsetof(TW_INFO, Item) == 8);
static_assert(offsetof(TW_EXTIMAGEINFO, Info) == 4);
static_assert(offsetof(TW_CAPABILITY, hContainer) == 4);
static_assert(offsetof(TW_USERINTERFACE, hParent) == 4);
static_assert(offsetof(TW_CALLBACK, RefCon) == sizeof(void*));
static_assert(offsetof(TW_ENTRYPOINT, DSM_Entry) == 4);

// Records with a pointer or a handle: their 32-bit sizes, as the 32-bit source has them.
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(TW_CAPABILITY) == 8);
static_assert(sizeof(TW_USERINTERFACE) == 8);
static_assert(sizeof(TW_EVENT) == 6 && offsetof(TW_EVENT, TWMessage) == 4);
static_assert(sizeof(TW_MEMORY) == 12);
static_assert(sizeof(TW_IMAGEMEMXFER) == 38);
static_assert(offsetof(TW_IMAGEMEMXFER, Memory) + offsetof(TW_MEMORY, TheMem) == 34);
static_assert(sizeof(TW_CALLBACK) == 10 && offsetof(TW_CALLBACK, Message) == 8);
static_assert(sizeof(TW_ENTRYPOINT) == 24);
static_assert(sizeof(TW_INFO) == 12);
static_assert(sizeof(TW_EXTIMAGEINFO) == 16);
#endif

static_assert(std::is_standard_layout_v<TW_IDENTITY> && std::is_trivially_copyable_v<TW_IDENTITY>);
static_assert(std::is_trivially_copyable_v<TW_IMAGEMEMXFER> && std::is_trivially_copyable_v<TW_ENTRYPOINT>);

}  // namespace twain

// The data source's entry point, which its library exports with C linkage. Declared
// here so that a source's definition is checked against the type the caller looks it
// up as, and is exported whatever the build's default visibility.
extern "C" __attribute__((visibility("default"))) twain::TW_UINT16 DS_Entry(twain::pTW_IDENTITY origin,
                                                                            twain::TW_UINT32 dg, twain::TW_UINT16 dat,
                                                                            twain::TW_UINT16 msg,
                                                                            twain::TW_MEMREF data);
static_assert(std::is_same_v<decltype(&DS_Entry), twain::DSENTRYPROC>);
