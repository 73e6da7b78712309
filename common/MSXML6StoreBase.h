// The node operations of the MSXML 6 stores: document creation, cursor moves along
// parent, child, sibling and selection links, node copies, saved positions.
#pragma once

#include <string_view>

#include "common/MSXML6Root.h"
#include "common/XmlStorePosition.h"
#include "common/XmlStoreRoot.h"

class MSXML6StoreBase : public virtual XmlStoreRoot, public virtual MSXML6Root {
 public:
  MSXML6StoreBase();
  ~MSXML6StoreBase() override;

  const char16_t* LogFeatureLiteral() const override { return u"MSXML6StoreBase"; }

  bool Initialize() override;
  void Close() override;
  void Destroy() override;
  bool SeekRootNode() override;
  bool SeekParent() override;
  bool GoToFirstChild() override;
  bool GoToNextSibling() override;
  bool GoToNextSelected() override;
  unsigned GetNodeNameLength() override;
  bool AppendNodeCopy(XmlStoreRoot* other) override;
  bool ReplaceNodeCopy(XmlStoreRoot* other) override;
  bool RemoveNode() override;
  XmlStorePosition* SavePosition() override;
  void FreePosition(XmlStorePosition* pos) override;
  void RestorePosition(XmlStorePosition* pos) override;
  bool SetNodeInt(int value) override;
  unsigned GetNodeTextLength() override;
  int GetNodeInt(int defaultValue) override;
  void ShowContext() override;

 protected:
  // The selection behind SetContext: ".." climbs, a relative path starts at the
  // current node, anything else at the document element (absolute paths from the root).
  bool SelectContext(std::u16string_view xpath);

 private:
  // A deep copy of source that belongs to the same tree as target (so that inserting
  // it places that very node); false when none can be made there.
  bool CopyForTarget(const plat::xml::Node& source, const plat::xml::Node& target, plat::xml::Node* copy);
};
