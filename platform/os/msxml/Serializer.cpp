// Writes nodes as markup the way MSXML's xml property does: double-quoted attributes,
// empty elements as <a/>, line ends in text as CR LF, CDATA kept, and namespace
// declarations added wherever a node's namespace is not in scope (xmlns="" included).
#include <libxml/tree.h>

#include <optional>

#include "platform/os/msxml/DocumentState.h"

namespace plat::xml {

namespace {

class Writer {
 public:
  std::u16string out;

  void node(const xmlNode* n) {
    switch (n->type) {
      case XML_DOCUMENT_NODE:
        for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
          node(c);
          out += u"\r\n";
        }
        break;
      case XML_DOCUMENT_FRAG_NODE:
        for (const xmlNode* c = n->children; c != nullptr; c = c->next) node(c);
        break;
      case XML_ELEMENT_NODE:
        element(n);
        break;
      case XML_ATTRIBUTE_NODE:
        out += qname(n->name, n->ns);
        out += u"=\"";
        escape(contentOf(n), true);
        out += u'"';
        break;
      case XML_TEXT_NODE:
        escape(utf16(n->content), false);
        break;
      case XML_CDATA_SECTION_NODE:
        cdata(utf16(n->content));
        break;
      case XML_COMMENT_NODE:
        out += u"<!--";
        out += utf16(n->content);
        out += u"-->";
        break;
      case XML_PI_NODE: {
        out += u"<?";
        out += utf16(n->name);
        const std::u16string data = utf16(n->content);
        if (!data.empty()) out += u' ' + data;
        out += u"?>";
        break;
      }
      case XML_ENTITY_REF_NODE:
        out += u'&';
        out += utf16(n->name);
        out += u';';
        break;
      case XML_DTD_NODE: {
        xmlBufferPtr buf = xmlBufferCreate();
        if (buf != nullptr) {
          xmlNodeDump(buf, n->doc, const_cast<xmlNode*>(n), 0, 0);
          out += utf16(xmlBufferContent(buf));
          xmlBufferFree(buf);
        }
        break;
      }
      default:
        break;
    }
  }

 private:
  // Declarations in force at the point of writing, innermost last.
  std::vector<std::pair<std::u16string, std::u16string>> scope_;

  std::optional<std::u16string> bound(const std::u16string& prefix) const {
    for (auto it = scope_.rbegin(); it != scope_.rend(); ++it) {
      if (it->first == prefix) return it->second;
    }
    if (prefix.empty()) return std::u16string();  // no default namespace at the top
    return std::nullopt;
  }

  static std::u16string qname(const xmlChar* name, const xmlNs* ns) {
    if (ns != nullptr && ns->prefix != nullptr) return utf16(ns->prefix) + u':' + utf16(name);
    return utf16(name);
  }

  void declare(const std::u16string& prefix, const std::u16string& uri) {
    out += prefix.empty() ? u" xmlns" : u" xmlns:" + prefix;
    out += u"=\"";
    escape(uri, true);
    out += u'"';
    scope_.emplace_back(prefix, uri);
  }

  // The binding a node's own name needs, declared when the scope lacks it.
  void require(const xmlNs* ns, bool attribute) {
    if (attribute && (ns == nullptr || ns->prefix == nullptr)) return;
    const std::u16string prefix = ns != nullptr ? utf16(ns->prefix) : std::u16string();
    const std::u16string uri = ns != nullptr ? utf16(ns->href) : std::u16string();
    if (prefix == u"xml") return;
    const auto have = bound(prefix);
    if (!have || *have != uri) declare(prefix, uri);
  }

  void element(const xmlNode* n) {
    const std::size_t mark = scope_.size();
    out += u'<';
    const std::u16string name = qname(n->name, n->ns);
    out += name;
    for (const xmlNs* d = n->nsDef; d != nullptr; d = d->next) {
      declare(utf16(d->prefix), utf16(d->href));
    }
    require(n->ns, false);
    for (const xmlAttr* a = n->properties; a != nullptr; a = a->next) require(a->ns, true);
    for (const xmlAttr* a = n->properties; a != nullptr; a = a->next) {
      out += u' ';
      node(reinterpret_cast<const xmlNode*>(a));
    }
    if (n->children == nullptr) {
      out += u"/>";
    } else {
      out += u'>';
      for (const xmlNode* c = n->children; c != nullptr; c = c->next) node(c);
      out += u"</";
      out += name;
      out += u'>';
    }
    scope_.resize(mark);
  }

  void escape(const std::u16string& s, bool attribute) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char16_t c = s[i];
      switch (c) {
        case u'&':
          out += u"&amp;";
          break;
        case u'<':
          out += u"&lt;";
          break;
        case u'>':
          out += attribute ? u">" : u"&gt;";
          break;
        case u'"':
          out += attribute ? u"&quot;" : u"\"";
          break;
        case u'\t':
          out += attribute ? u"&#9;" : u"\t";
          break;
        case u'\n':
          out += attribute ? u"&#10;" : u"\r\n";
          break;
        case u'\r':
          if (!attribute && i + 1 < s.size() && s[i + 1] == u'\n') {
            out += u"\r\n";
            ++i;
          } else {
            out += u"&#13;";
          }
          break;
        default:
          out += c;
          break;
      }
    }
  }

  void cdata(const std::u16string& s) {
    // "]]>" cannot stand inside one section: it is split over two.
    out += u"<![CDATA[";
    std::size_t start = 0;
    for (;;) {
      const auto end = s.find(u"]]>", start);
      if (end == std::u16string::npos) break;
      out.append(s, start, end + 2 - start);
      out += u"]]><![CDATA[";
      start = end + 2;
    }
    out.append(s, start, std::u16string::npos);
    out += u"]]>";
  }
};

}  // namespace

std::u16string serialize(const xmlNode* n) {
  if (n == nullptr) return {};
  Writer w;
  w.node(n);
  return std::move(w.out);
}

}  // namespace plat::xml
