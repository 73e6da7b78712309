// Function traces: entry, detail, output-parameter and exit lines of a traced operation.
#include "common/FuncTrace.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "platform/os/base/Process.h"

namespace {

// Copies the bytes instead of dereferencing, so the address needs no particular alignment for T.
template <class T>
T readAt(const void* address) {
  T v;
  std::memcpy(&v, address, sizeof v);
  return v;
}

}  // namespace

// Copies the feature names but keeps the flag words as pointers, so a flag changed while the trace
// lives takes effect at the next test. The holder's generation is remembered for Emit to compare.
CFuncTrace::CFuncTrace(const char16_t* functionName, CLogInterface* sink, const std::u16string* featureName,
                       const DWORD* featureFlag, const std::u16string* dataFeatureName, const DWORD* dataFlag,
                       CLogInterfacePtr* holder)
    : m_sink(sink),
      m_featureName(featureName ? *featureName : std::u16string()),
      m_dataFeatureName(dataFeatureName ? *dataFeatureName : std::u16string()),
      m_featureFlag(featureFlag),
      m_functionName(functionName ? functionName : u""),
      m_dataFlag(dataFlag),
      m_holder(holder),
      m_generation(holder ? holder->Generation() : 0) {
  try {
    if (CLogInterface::ReadFlagWord(m_featureFlag) & LogEntryInfo)
      Emit(LogEntryInfo, false, std::u16string(m_functionName) + u" Entered.");
  } catch (...) {
  }
}

void CFuncTrace::Emit(LogEntryClass cls, bool data, const std::u16string& text) const {
  // Lines go to the sink only while the holder still publishes it: once diagnostics
  // stop, a trace that outlives its sink writes nothing.
  CLogInterfacePtr::Use use(m_holder);
  // With a holder, both the pointer and the generation must match those seen at construction: the
  // address alone could belong to a later sink allocated where the old one was. The use object
  // stays alive until Log returns, which keeps the holder's Withdraw, and so the sink's deletion,
  // waiting.
  CLogInterface* sink = m_holder ? use.get() : m_sink;
  if (!sink || sink != m_sink || (m_holder && use.generation() != m_generation)) return;
  const std::u16string& name = data ? m_dataFeatureName : m_featureName;
  const std::u16string timestamp = FormatTimestamp();
  sink->Log(cls, plat::currentProcessId(), plat::currentThreadId(), timestamp.c_str(), name.c_str(), text.c_str());
}

// Tests the data flag before formatting, so a disabled trace does no text work. A null format
// still writes the function name and a colon.
void CFuncTrace::TraceV(const char16_t* format, const plat::FormatArg* args, std::size_t count) {
  try {
    if (!(CLogInterface::ReadFlagWord(m_dataFlag) & LogEntryInfo)) return;
    std::u16string line = std::u16string(m_functionName) + u": ";
    if (format) line += plat::formatPacked(plat::FormatLocale::Current, format, args, count).text;
    Emit(LogEntryInfo, true, line);
  } catch (...) {
  }
}

// Stores the addresses, not the values: the destructor reads them, so the variables must outlive
// the trace. The list ends at its first entry lacking a format or an address, and a second call
// starts at index 0 again, replacing entries.
void CFuncTrace::AddParamList(const OutputParam* params, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!params[i].format || !params[i].address) break;
    m_params[static_cast<int>(i)] = params[i];
  }
}

// The type tag decides how many bytes are read, so it must match the variable. Small integers are
// widened with their sign kept: an 8-bit 0xFF prints as 255 under ParamU8 but as -1 under ParamS8
// with %d.
std::u16string CFuncTrace::FormatParam(const OutputParam& p) const {
  const auto f = [&](const auto& value) { return plat::formatLocal(p.format, value); };
  switch (p.type) {
    case ParamU8:
    case ParamByte:
      return f(static_cast<unsigned>(readAt<std::uint8_t>(p.address)));
    case ParamS8:
      return f(static_cast<int>(readAt<std::int8_t>(p.address)));
    case ParamU16:
      return f(static_cast<unsigned>(readAt<std::uint16_t>(p.address)));
    case ParamInt32:
      return f(readAt<std::int32_t>(p.address));
    case ParamS16:
      return f(static_cast<int>(readAt<std::int16_t>(p.address)));
    case ParamDword:
      return f(readAt<std::uint32_t>(p.address));
    case ParamFloat:
      return f(static_cast<double>(readAt<float>(p.address)));
    case ParamDouble:
      return f(readAt<double>(p.address));
    case ParamInt64:
      return f(readAt<std::int64_t>(p.address));
    case ParamU64:
      return f(readAt<std::uint64_t>(p.address));
    case ParamString:
      return f(*static_cast<const std::u16string*>(p.address));
    case ParamTextPtr:
      // Here the address is that of a pointer variable, so the text it points to at exit is
      // printed; ParamString's address is the string object itself.
      return f(readAt<const char16_t*>(p.address));
    default:
      return u"[Unknown Param Type]";
  }
}

CFuncTrace::~CFuncTrace() {
  const std::u16string name(m_functionName);
  // Output parameters, under the data feature, tested now.
  try {
    if (CLogInterface::ReadFlagWord(m_dataFlag) & LogEntryInfo) {
      std::u16string line = name + u": ";
      try {
        bool any = false;
        for (const auto& entry : m_params) {
          if (any) line += u", ";
          line += FormatParam(entry.second);
          any = true;
        }
        if (any) Emit(LogEntryInfo, true, line);
      } catch (...) {
        // The line keeps what was formatted before the failure: if the second parameter throws
        // after a first of 5, it reads "Name: 5,  Exception Caught."
        try {
          line += u" Exception Caught.";
          Emit(LogEntryError, true, line);
        } catch (...) {
          // Last resort when even that line fails: a fixed text under the function's own feature
          // name.
          try {
            Emit(LogEntryError, false, u"Unhandled exception while trying to log output paramters");
          } catch (...) {
          }
        }
      }
    }
  } catch (...) {
  }
  // The exit line, with the first watched result; written whenever the trace exists.
  try {
    std::u16string line = name + u" Exited";
    try {
      // Only the first non-null pointer in this order is reported, and it is read now, so the line
      // shows the final value. An HRESULT of 0x80004005 gives "Name Exited: (0x80004005)"; with
      // nothing watched the line is "Name Exited."
      if (m_pHR) {
        line += plat::formatLocal(u": (0x%08X)", *m_pHR);
      } else if (m_pBool) {
        line += plat::formatLocal(u": (%s)", *m_pBool ? u"TRUE" : u"FALSE");
      } else if (m_pInt) {
        line += plat::formatLocal(u": (%d)", *m_pInt);
      } else if (m_pString) {
        line += plat::formatLocal(u": (%s)", *m_pString);
      } else if (m_pPtr) {
        line += plat::formatLocal(u": (0x%8X)", reinterpret_cast<std::uintptr_t>(readAt<const void*>(m_pPtr)));
      } else if (m_pDWORD) {
        line += plat::formatLocal(u": (0x%8X)", *m_pDWORD);
      } else if (m_pWORD) {
        line += plat::formatLocal(u": (0x%4X)", *m_pWORD);
      } else if (m_pFloat) {
        line += plat::formatLocal(u": (%f)", static_cast<double>(*m_pFloat));
      } else {
        line += u".";
      }
    } catch (...) {
      try {
        Emit(LogEntryError, false, u"Unhandled exception while trying to log return code");
      } catch (...) {
      }
    }
    // Reached after a formatting failure too, then without the result. No flag is tested, so a
    // trace begun for the data feature alone writes this line without an "Entered." line before
    // it.
    Emit(LogEntryInfo, false, line);
  } catch (...) {
  }
}

// Returns null when neither feature logs information, no sink is available or memory runs out, so
// callers must accept a null trace. Otherwise the caller owns the object, and deleting it writes
// the exit line.
CFuncTrace* BeginFuncTrace(CLogClient& client, const char16_t* functionName) {
  try {
    if (!((client._getFeatureFlag() & LogEntryInfo) || (client._getDataFlag() & LogEntryInfo))) return nullptr;
    CLogInterface* sink = client.GetLogObject();
    if (!sink) return nullptr;
    return new (std::nothrow) CFuncTrace(functionName, sink, &client.GetFeatureName(), client.FeatureFlagPtr(),
                                         &client.GetDataFeatureName(), client.DataFlagPtr(), client.LogHolder());
  } catch (...) {
    return nullptr;
  }
}

std::u16string FormatByteArray(const unsigned char* data, int count) {
  std::u16string out;
  if (!data || count <= 0) return out;
  try {
    const int n = count < 10 ? count : 10;
    for (int i = 0; i < n; ++i) {
      // The last byte shown takes no comma, and is followed by "(...)" when more remain: of twelve
      // bytes ten are printed, the tenth with the mark.
      const char16_t* f = (i + 1 < n) ? u"0x%02X," : (count <= 10 ? u"0x%02X" : u"0x%02X (...)");
      out += plat::format(f, static_cast<unsigned>(data[i]));
    }
  } catch (...) {
    // A failure gives an empty string rather than a partial list.
    out.clear();
  }
  return out;
}
