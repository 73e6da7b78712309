// Ownership of a libxml2 document read by the capture host.
#pragma once

#include <libxml/tree.h>

#include <memory>

namespace plat::plx::capture {

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, DocFree>;

}  // namespace plat::plx::capture
