// The abstract XML store: the node operations every store offers (cursor moves,
// node copies and removal, saved positions, the current node's integer text).
#pragma once

struct XmlStorePosition;

class XmlStoreRoot {
 public:
  // Stores close their document first.
  virtual ~XmlStoreRoot() = default;

  // Releases any old document and makes a new empty one.
  virtual bool Initialize() = 0;
  // Releases the document, the cursor, the selection and the schema cache.
  virtual void Close() = 0;
  // Deletes the store through its virtual destructor.
  virtual void Destroy() = 0;
  // The first child of the document node becomes current (the XML declaration or a
  // leading comment when the text has one, else the document element).
  virtual bool SeekRootNode() = 0;
  virtual bool SeekParent() = 0;
  virtual bool GoToFirstChild() = 0;
  virtual bool GoToNextSibling() = 0;
  // The next node of the last selection becomes current; false at its end.
  virtual bool GoToNextSelected() = 0;
  virtual unsigned GetNodeNameLength() = 0;
  // Appends a deep copy of other's current node under this store's current node.
  virtual bool AppendNodeCopy(XmlStoreRoot* other) = 0;
  // Puts a deep copy of other's current node in the place of this store's current node.
  virtual bool ReplaceNodeCopy(XmlStoreRoot* other) = 0;
  // Removes the current node; its parent becomes current.
  virtual bool RemoveNode() = 0;
  // A new saved cursor (null without a current node); free it with FreePosition.
  virtual XmlStorePosition* SavePosition() = 0;
  virtual void FreePosition(XmlStorePosition* pos) = 0;
  // Puts the cursor back; the position stays valid.
  virtual void RestorePosition(XmlStorePosition* pos) = 0;
  virtual bool SetNodeInt(int value) = 0;
  virtual unsigned GetNodeTextLength() = 0;
  // The current node's text read as a decimal number; defaultValue without a current node.
  virtual int GetNodeInt(int defaultValue) = 0;
  // Debugging aid: shows the current node's XML.
  virtual void ShowContext() = 0;
};
