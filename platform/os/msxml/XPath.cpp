// XPath 1.0 selection over a document's tree with libxml2, with the document's
// selection namespaces and caller-bound variables. Errors come back as codes and text.
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <string>
#include <unordered_map>

#include "platform/os/msxml/DocumentState.h"

namespace plat::xml {

namespace {

struct XPathErrors {
  bool have = false;
  std::string message;
};

void onXPathError(void* data, xmlErrorPtr e) {
  auto* errors = static_cast<XPathErrors*>(data);
  if (errors->have || e == nullptr) return;
  errors->have = true;
  errors->message = e->message != nullptr ? e->message : "XPath error";
  while (!errors->message.empty() && (errors->message.back() == '\n' || errors->message.back() == ' ')) {
    errors->message.pop_back();
  }
}

struct ContextDeleter {
  void operator()(xmlXPathContextPtr p) const { xmlXPathFreeContext(p); }
};
struct CompDeleter {
  void operator()(xmlXPathCompExprPtr p) const { xmlXPathFreeCompExpr(p); }
};
struct ObjectDeleter {
  void operator()(xmlXPathObjectPtr p) const { xmlXPathFreeObject(p); }
};
using ContextPtr = std::unique_ptr<xmlXPathContext, ContextDeleter>;
using CompPtr = std::unique_ptr<xmlXPathCompExpr, CompDeleter>;

// What a thread keeps between selections: a new context registers every XPath function
// in a table of its own, and compiling parses the expression, each of which costs more
// than most selections over a small document. A compiled expression depends on its text
// alone (prefixes and variables are looked up when it runs), so it is kept by its text.
struct ThreadSelection {
  static constexpr std::size_t kMaxCompiled = 512;
  ContextPtr context;
  bool busy = false;
  std::unordered_map<std::string, CompPtr> compiled;
};

ThreadSelection& threadSelection() {
  thread_local ThreadSelection t;
  return t;
}

// The thread's context for one selection, cleared of what an earlier one registered;
// a fresh context when the thread's own is in use (or cannot be made).
class SelectionContext {
 public:
  explicit SelectionContext(xmlDocPtr doc) : thread_(threadSelection()) {
    if (!thread_.busy) {
      if (!thread_.context) thread_.context.reset(xmlXPathNewContext(doc));
      if (thread_.context) {
        thread_.busy = true;
        ctx_ = thread_.context.get();
        ctx_->doc = doc;
        return;
      }
    }
    own_.reset(xmlXPathNewContext(doc));
    ctx_ = own_.get();
  }
  ~SelectionContext() {
    if (ctx_ == nullptr || own_) return;
    xmlXPathRegisteredNsCleanup(ctx_);
    xmlXPathRegisteredVariablesCleanup(ctx_);
    xmlResetError(&ctx_->lastError);
    ctx_->node = nullptr;
    ctx_->doc = nullptr;
    ctx_->error = nullptr;
    ctx_->userData = nullptr;
    ctx_->contextSize = -1;
    ctx_->proximityPosition = -1;
    thread_.busy = false;
  }
  SelectionContext(const SelectionContext&) = delete;
  SelectionContext& operator=(const SelectionContext&) = delete;

  xmlXPathContextPtr get() const { return ctx_; }
  xmlXPathContextPtr operator->() const { return ctx_; }

  // The expression compiled, kept for the thread's next selections; null when it does
  // not compile (the error went to the context's handler).
  xmlXPathCompExprPtr compile(const std::string& expr) {
    if (own_) {
      ownComp_.reset(xmlXPathCtxtCompile(ctx_, xc(expr)));
      return ownComp_.get();
    }
    auto found = thread_.compiled.find(expr);
    if (found != thread_.compiled.end()) return found->second.get();
    CompPtr comp(xmlXPathCtxtCompile(ctx_, xc(expr)));
    if (!comp) return nullptr;
    if (thread_.compiled.size() >= ThreadSelection::kMaxCompiled) thread_.compiled.clear();
    return thread_.compiled.emplace(expr, std::move(comp)).first->second.get();
  }

 private:
  ThreadSelection& thread_;
  ContextPtr own_;
  CompPtr ownComp_;
  xmlXPathContextPtr ctx_ = nullptr;
};

}  // namespace

HRESULT selectRaw(const std::shared_ptr<DocumentState>& owner, const std::shared_ptr<Tree>& tree, xmlNodePtr context,
                  std::u16string_view expression, const XPathVariables* variables, std::vector<Node>* out) {
  ensureLibrary();
  QuietGenericErrors quiet;
  out->clear();
  if (expression.find(u'\0') != std::u16string_view::npos) {
    return fail(E_INVALIDARG, u"the expression holds a NUL character");
  }
  XPathErrors errors;
  SelectionContext ctx(tree->doc);
  if (!ctx.get()) return fail(E_OUTOFMEMORY, u"out of memory");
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
      if (name.empty() || xmlValidateNCName(xc(n), 0) != 0) {
        return fail(E_INVALIDARG, u"'" + name + u"' is not a valid variable name");
      }
      xmlXPathObjectPtr v = xmlXPathNewString(xc(utf8(value)));
      if (v == nullptr) return fail(E_OUTOFMEMORY, u"out of memory");
      if (xmlXPathRegisterVariable(ctx.get(), xc(n), v) != 0) {
        xmlXPathFreeObject(v);
        return fail(E_OUTOFMEMORY, u"out of memory");
      }
    }
  }

  const std::string expr = utf8(expression);
  xmlXPathCompExprPtr comp = ctx.compile(expr);
  if (!comp) {
    return fail(XML_E_XPATH, "invalid XPath expression '" + expr +
                                 "': " + (errors.have ? errors.message : std::string("syntax error")));
  }
  std::unique_ptr<xmlXPathObject, ObjectDeleter> result(xmlXPathCompiledEval(comp, ctx.get()));
  if (!result || errors.have) {
    return fail(XML_E_XPATH, "XPath expression '" + expr +
                                 "' failed: " + (errors.have ? errors.message : std::string("evaluation error")));
  }
  if (result->type != XPATH_NODESET) {
    return fail(XML_E_XPATH_NOT_NODES, "XPath expression '" + expr + "' does not select nodes");
  }
  if (result->nodesetval != nullptr) {
    out->reserve(static_cast<std::size_t>(result->nodesetval->nodeNr));
    for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
      xmlNodePtr n = result->nodesetval->nodeTab[i];
      // Namespace nodes are copies owned by the result; they are not offered.
      if (n == nullptr || n->type == XML_NAMESPACE_DECL) continue;
      out->emplace_back(owner, tree, n);
    }
  }
  succeed();
  return S_OK;
}

}  // namespace plat::xml
