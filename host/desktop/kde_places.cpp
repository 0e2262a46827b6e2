// The KDE places file is XBEL. It is edited as a document, but written back
// exactly as parsed (blanks kept, nothing reformatted), so the entries of
// the user and of KDE come out as they went in.

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>

#include "host/desktop/bookmarks.hpp"

namespace ostrel::host::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* bookmarkNamespace = "http://www.freedesktop.org/standards/desktop-bookmarks";
// No network, no entity substitution: a places file is data, nothing more.
constexpr int parseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Document = std::unique_ptr<xmlDoc, DocFree>;

struct XmlFree {
  void operator()(xmlChar* text) const { xmlFree(text); }
};
using XmlText = std::unique_ptr<xmlChar, XmlFree>;

const xmlChar* x(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

Document parse(std::string_view text) {
  Document doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, parseOptions));
  if (!doc) return nullptr;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root || xmlStrcmp(root->name, x("xbel")) != 0) return nullptr;
  return doc;
}

std::string serialise(xmlDoc* doc) {
  xmlChar* bytes = nullptr;
  int size = 0;
  xmlDocDumpFormatMemoryEnc(doc, &bytes, &size, "UTF-8", 0);
  XmlText owned(bytes);
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

bool blank(const xmlNode* node) { return node && node->type == XML_TEXT_NODE && xmlIsBlankNode(node); }

// The top-level bookmark for the folder, or null.
xmlNode* placeOf(xmlNode* root, const fs::path& folder) {
  const std::string wanted = folder.lexically_normal().string();
  for (xmlNode* node = root->children; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE || xmlStrcmp(node->name, x("bookmark")) != 0) continue;
    XmlText href(xmlGetProp(node, x("href")));
    if (!href) continue;
    auto named = folderOfUri(reinterpret_cast<const char*>(href.get()));
    if (named && named->lexically_normal().string() == wanted) return node;
  }
  return nullptr;
}

std::string escaped(xmlDoc* doc, const std::string& text) {
  XmlText out(xmlEncodeSpecialChars(doc, x(text.c_str())));
  return out ? reinterpret_cast<const char*>(out.get()) : std::string();
}

}  // namespace

std::optional<std::string> withPlace(std::string_view xbel, const fs::path& folder, std::string_view label) {
  Document doc = parse(xbel);
  if (!doc) return std::nullopt;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (placeOf(root, folder)) return std::string(xbel);

  // Indented as KDE writes its own entries, one space a level.
  std::string fragment = "<bookmark href=\"" + escaped(doc.get(), fileUri(folder)) + "\">\n  <title>" +
                         escaped(doc.get(), std::string(label)) + "</title>\n";
  if (xmlSearchNsByHref(doc.get(), root, x(bookmarkNamespace))) {
    fragment +=
        "  <info>\n   <metadata owner=\"http://freedesktop.org\">\n"
        "    <bookmark:icon name=\"folder-remote\"/>\n   </metadata>\n  </info>\n";
  }
  fragment += " </bookmark>";

  xmlNode* parsed = nullptr;
  if (xmlParseInNodeContext(root, fragment.data(), static_cast<int>(fragment.size()), parseOptions, &parsed) !=
          XML_ERR_OK ||
      !parsed) {
    xmlFreeNodeList(parsed);
    return std::nullopt;
  }
  xmlNode* element = parsed;
  while (element && element->type != XML_ELEMENT_NODE) element = element->next;
  if (!element) {
    xmlFreeNodeList(parsed);
    return std::nullopt;
  }
  xmlUnlinkNode(element);
  xmlFreeNodeList(parsed == element ? nullptr : parsed);
  // After the last entry, before the blanks that close the root; the
  // indent is a node of its own (libxml2 merges neighbouring texts), so a
  // removal takes exactly what was added.
  if (root->last && blank(root->last)) {
    xmlAddPrevSibling(root->last, element);
  } else {
    xmlAddChild(root, element);
  }
  xmlAddPrevSibling(element, xmlNewDocText(doc.get(), x("\n ")));
  return serialise(doc.get());
}

std::optional<std::string> withoutPlace(std::string_view xbel, const fs::path& folder) {
  Document doc = parse(xbel);
  if (!doc) return std::nullopt;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  xmlNode* place = placeOf(root, folder);
  if (!place) return std::string(xbel);
  while (place) {
    // The blanks that indented it go with it.
    if (blank(place->prev)) {
      xmlNode* indent = place->prev;
      xmlUnlinkNode(indent);
      xmlFreeNode(indent);
    }
    xmlUnlinkNode(place);
    xmlFreeNode(place);
    place = placeOf(root, folder);
  }
  return serialise(doc.get());
}

}  // namespace ostrel::host::desktop
