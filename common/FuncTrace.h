// Function entry/exit traces: a heap CFuncTrace owned by a stack CFuncTraceHolder logs a
// traced operation's entry, arguments, output parameters and result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "common/LogClient.h"
#include "common/LogInterface.h"
#include "platform/os/base/Format.h"
#include "platform/os/base/Types.h"

// Output-parameter type codes: what the trace reads at the parameter's address.
enum FuncTraceParamType : int {
  ParamU8 = 0,
  ParamS8 = 1,
  ParamByte = 2,
  ParamU16 = 3,
  ParamInt32 = 4,
  ParamS16 = 5,
  ParamDword = 6,
  ParamFloat = 7,
  ParamDouble = 8,
  ParamInt64 = 9,
  ParamU64 = 10,
  ParamString = 11,
  ParamTextPtr = 12,
};

class CFuncTrace {
 public:
  // Writes "<functionName> Entered." when the feature word has bit 4. Lines go to sink
  // only while holder still publishes that same sink.
  CFuncTrace(const char16_t* functionName, CLogInterface* sink, const std::u16string* featureName,
             const DWORD* featureFlag, const std::u16string* dataFeatureName, const DWORD* dataFlag,
             CLogInterfacePtr* holder = GetModuleLogHolder());
  // Writes the output-parameter line and the exit line; never throws.
  virtual ~CFuncTrace();
  CFuncTrace(const CFuncTrace&) = delete;
  CFuncTrace& operator=(const CFuncTrace&) = delete;

  // A detail line "<functionName>: <text>" under the data feature, when its word has bit 4.
  void TraceV(const char16_t* format, const plat::FormatArg* args, std::size_t count);
  template <class... A>
  void Trace(const char16_t* format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      TraceV(format, nullptr, 0);
    } else {
      const plat::FormatArg packed[] = {plat::format_detail::pack(args)...};
      TraceV(format, packed, sizeof...(A));
    }
  }

  // Result watchers: remember the result variable; with a format, also write a detail
  // line of the remaining arguments. A null trace does nothing.
  template <class... A>
  static void SetReturnHR(CFuncTrace* t, HRESULT* r, const char16_t* format, const A&... args) {
    if (t) {
      t->m_pHR = r;
      t->TraceIf(format, args...);
    }
  }
  template <class... A>
  static void SetReturnBool(CFuncTrace* t, bool* r, const char16_t* format, const A&... args) {
    if (t) {
      t->m_pBool = r;
      t->TraceIf(format, args...);
    }
  }
  template <class... A>
  static void SetReturnInt(CFuncTrace* t, int* r, const char16_t* format, const A&... args) {
    if (t) {
      t->m_pInt = r;
      t->TraceIf(format, args...);
    }
  }
  template <class... A>
  static void SetReturnString(CFuncTrace* t, std::u16string* r, const char16_t* format, const A&... args) {
    if (t) {
      t->m_pString = r;
      t->TraceIf(format, args...);
    }
  }
  template <class P, class... A>
  static void SetReturnPtr(CFuncTrace* t, P** r, const char16_t* format, const A&... args) {
    if (t) {
      t->m_pPtr = static_cast<const void*>(r);
      t->TraceIf(format, args...);
    }
  }
  template <class... A>
  static void SetReturnDWORD(CFuncTrace* t, DWORD* r, const char16_t* format, const A&... args) {
    if (t) {
      t->m_pDWORD = r;
      t->TraceIf(format, args...);
    }
  }
  // The WORD and float watchers (no setter is needed by the system; here for completeness).
  void WatchWORD(WORD* r) { m_pWORD = r; }
  void WatchFloat(float* r) { m_pFloat = r; }

  // Output parameters: triples (const char16_t* format, const T* address, int typeCode).
  // Stored under indices 0, 1, ...; a second call starts again at 0. The list ends at the
  // first null format or null address. A null trace does nothing.
  struct OutputParam {
    const char16_t* format;
    const void* address;
    int type;
  };
  template <class... R>
  static void AddParams(CFuncTrace* t, const R&... rest) {
    static_assert(sizeof...(R) % 3 == 0, "AddParams takes (format, address, type code) triples");
    if (!t) return;
    if constexpr (sizeof...(R) > 0) {
      const auto all = std::forward_as_tuple(rest...);
      t->AddParamList(Triples(all, std::make_index_sequence<sizeof...(R) / 3>{}).data(), sizeof...(R) / 3);
    }
  }
  void AddParamList(const OutputParam* params, std::size_t count);

  const char16_t* FunctionName() const { return m_functionName; }

 private:
  template <class... A>
  void TraceIf(const char16_t* format, const A&... args) {
    if (format) Trace(format, args...);
  }
  template <class Tuple, std::size_t... I>
  static std::array<OutputParam, sizeof...(I)> Triples(const Tuple& t, std::index_sequence<I...>) {
    return {OutputParam{static_cast<const char16_t*>(std::get<3 * I>(t)),
                        static_cast<const void*>(std::get<3 * I + 1>(t)), static_cast<int>(std::get<3 * I + 2>(t))}...};
  }
  void Emit(LogEntryClass cls, bool data, const std::u16string& text) const;
  std::u16string FormatParam(const OutputParam& p) const;

  CLogInterface* m_sink;
  // Copies: the object that began the trace may be gone before it ends (a call that
  // handles window messages can delete it).
  const std::u16string m_featureName;
  const std::u16string m_dataFeatureName;
  const DWORD* m_featureFlag;
  const char16_t* m_functionName;
  const DWORD* m_dataFlag;
  HRESULT* m_pHR = nullptr;
  bool* m_pBool = nullptr;
  int* m_pInt = nullptr;
  std::u16string* m_pString = nullptr;
  const void* m_pPtr = nullptr;  // the address of a pointer variable
  DWORD* m_pDWORD = nullptr;
  WORD* m_pWORD = nullptr;
  float* m_pFloat = nullptr;
  std::map<int, OutputParam> m_params;
  CLogInterfacePtr* m_holder;
  unsigned long m_generation;  // the holder's generation when the trace began
};

// Owns the trace of one operation; deletes it when the operation leaves scope.
class CFuncTraceHolder {
 public:
  explicit CFuncTraceHolder(CFuncTrace* trace = nullptr) : m_pTrace(trace) {}
  virtual ~CFuncTraceHolder() {
    delete m_pTrace;
    m_pTrace = nullptr;
  }
  CFuncTraceHolder(const CFuncTraceHolder&) = delete;
  CFuncTraceHolder& operator=(const CFuncTraceHolder&) = delete;
  CFuncTrace* get() const { return m_pTrace; }
  CFuncTrace* m_pTrace;
};

// A pointer as the traces print it with "0x%08X": the low 32 bits of its address.
inline DWORD AddressWord(const void* p) { return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(p)); }

// Steps 1-2 of tracing an operation: a trace when the client's feature or data word has
// bit 4 and a sink exists, else null (also when it cannot be allocated).
//   CFuncTraceHolder trace(BeginFuncTrace(*this, u"CLass::Operation"));
//   if (CFuncTrace* detail = DetailTrace(*this, trace))
//     CFuncTrace::SetReturnHR(detail, &hr, u"LONG lPID = 0x%08X", lPID);
//   CFuncTrace::AddParams(trace.get(), u"*lpStatus = 0x%08X", lpStatus, ParamDword);
CFuncTrace* BeginFuncTrace(CLogClient& client, const char16_t* functionName);

// The trace while it writes detail lines and watches results (the client's data word has
// bit 4 and a sink exists), else null.
inline CFuncTrace* DetailTrace(CLogClient& client, const CFuncTraceHolder& trace) {
  return trace.get() && client.LogsData() ? trace.get() : nullptr;
}

// "0x01,0x02,0xFF": at most ten bytes, " (...)" after the tenth when more follow.
std::u16string FormatByteArray(const unsigned char* data, int count);
