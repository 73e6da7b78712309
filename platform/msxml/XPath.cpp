// XPath 1.0 selection over a document's tree with libxml2, with the document's
// selection namespaces and caller-bound variables. Errors come back as codes and text.
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include "platform/msxml/DocumentState.h"

namespace plat::xml {

namespace {

struct XPathErrors {
  bool have = false;
  std::string message;
};

void onXPathError(void* data, xmlErrorPtr e) {
  auto* errors = static_cast<XPathErrors*>(data);
  // Keeps the first error, since later ones are often only its consequences.
  if (errors->have || e == nullptr) return;
  errors->have = true;
  errors->message = e->message != nullptr ? e->message : "XPath error";
  // libxml2 ends its messages with a newline, which would break up the text selectRaw builds
  // around them.
  while (!errors->message.empty() && (errors->message.back() == '\n' || errors->message.back() == ' ')) {
    errors->message.pop_back();
  }
}

// These deleters release the libxml2 objects on every early return of selectRaw.
struct ContextDeleter {
  void operator()(xmlXPathContextPtr p) const { xmlXPathFreeContext(p); }
};
struct CompDeleter {
  void operator()(xmlXPathCompExprPtr p) const { xmlXPathFreeCompExpr(p); }
};
struct ObjectDeleter {
  void operator()(xmlXPathObjectPtr p) const { xmlXPathFreeObject(p); }
};

}  // namespace

// Prepares a context with namespaces and variables, compiles the expression, evaluates it and
// wraps the nodes found. Every failure comes before the first node is added, so out is empty
// unless S_OK is returned.
HRESULT selectRaw(const std::shared_ptr<DocumentState>& owner, const std::shared_ptr<Tree>& tree,
                  xmlNodePtr context, std::u16string_view expression,
                  const XPathVariables* variables, std::vector<Node>* out) {
  ensureLibrary();
  QuietGenericErrors quiet;
  out->clear();
  // libxml2 reads zero-terminated strings, so it would silently evaluate only the part before the
  // NUL.
  if (expression.find(u'\0') != std::u16string_view::npos) {
    return fail(E_INVALIDARG, u"the expression holds a NUL character");
  }
  // Declared before ctx so that it outlives the context, which keeps a pointer to it.
  XPathErrors errors;
  std::unique_ptr<xmlXPathContext, ContextDeleter> ctx(xmlXPathNewContext(tree->doc));
  if (!ctx) return fail(E_OUTOFMEMORY, u"out of memory");
  ctx->node = context;
  ctx->error = onXPathError;
  ctx->userData = &errors;
  if (owner) {
    for (const auto& [prefix, uri] : owner->selectionNamespaces) {
      if (xmlXPathRegisterNs(ctx.get(), xc(prefix), xc(uri)) != 0) {
        return fail(E_OUTOFMEMORY, u"out of memory");
      }
    }
  }
  if (variables != nullptr) {
    for (const auto& [name, value] : *variables) {
      const std::string n = utf8(name);
      // An NCName has no colon, so "a:b" is refused; the 0 also disallows surrounding blanks.
      if (name.empty() || xmlValidateNCName(xc(n), 0) != 0) {
        return fail(E_INVALIDARG, u"'" + name + u"' is not a valid variable name");
      }
      // Bound as a string and never spliced into the expression, so quotes in a value need no
      // escaping. It also stays a string in predicates: [$n] with "2" is true for every node, not
      // a position.
      xmlXPathObjectPtr v = xmlXPathNewString(xc(utf8(value)));
      if (v == nullptr) return fail(E_OUTOFMEMORY, u"out of memory");
      if (xmlXPathRegisterVariable(ctx.get(), xc(n), v) != 0) {
        // Once registered, v belongs to the context; after a failure it must be freed here.
        xmlXPathFreeObject(v);
        return fail(E_OUTOFMEMORY, u"out of memory");
      }
    }
  }

  const std::string expr = utf8(expression);
  std::unique_ptr<xmlXPathCompExpr, CompDeleter> comp(xmlXPathCtxtCompile(ctx.get(), xc(expr)));
  if (!comp) {
    return fail(XML_E_XPATH, "invalid XPath expression '" + expr + "': " +
                                 (errors.have ? errors.message : std::string("syntax error")));
  }
  std::unique_ptr<xmlXPathObject, ObjectDeleter> result(xmlXPathCompiledEval(comp.get(), ctx.get()));
  // An evaluation can report an error and still return an object, so both are checked.
  if (!result || errors.have) {
    return fail(XML_E_XPATH, "XPath expression '" + expr + "' failed: " +
                                 (errors.have ? errors.message : std::string("evaluation error")));
  }
  // An expression such as count(//a) is valid but gives a number, so it has its own error code.
  if (result->type != XPATH_NODESET) {
    return fail(XML_E_XPATH_NOT_NODES, "XPath expression '" + expr + "' does not select nodes");
  }
  // An empty selection may have no node set at all; it still succeeds, with out empty.
  if (result->nodesetval != nullptr) {
    out->reserve(static_cast<std::size_t>(result->nodesetval->nodeNr));
    for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
      xmlNodePtr n = result->nodesetval->nodeTab[i];
      // Namespace nodes are copies owned by the result; they are not offered.
      if (n == nullptr || n->type == XML_NAMESPACE_DECL) continue;
      // The node belongs to the tree's document, so it remains valid when result is freed; owner
      // and tree are passed along with it.
      out->emplace_back(owner, tree, n);
    }
  }
  succeed();
  return S_OK;
}

}  // namespace plat::xml
