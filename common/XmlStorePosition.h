// A saved cursor of an XML store: its current node, context node and selection.
#pragma once

#include <optional>

#include "platform/os/msxml/Node.h"

struct XmlStorePosition {
  plat::xml::Node currentNode;
  plat::xml::Node contextNode;
  // The selection shares its iterator with the store's, as two references to one list do.
  std::optional<plat::xml::NodeList> selection;
};
