/*
 * Wraps libxml2's tree in an owning document object and a few free helpers. The constructor parses
 * a whole text at once, and Root hands out the node from which callers walk down with the child,
 * name and attribute functions. Nodes are borrowed from the document and must not be used after it
 * is destroyed, while names and attribute values come back as copies.
 */
#include "activationrule/rule_xml.h"

#include <libxml/parser.h>

#include <climits>
#include <cstring>

RuleXmlDocument::RuleXmlDocument(const std::string& utf8Text) {
    // xmlReadMemory takes its length as an int, which a larger size would overflow; such a text
    // leaves m_doc null, just as a failed parse does.
    if (utf8Text.size() > static_cast<size_t>(INT_MAX)) return;
    // The texts were decoded and re-encoded as UTF-8 before they got here, so a declaration naming another
    // encoding no longer describes them.
    m_doc.reset(xmlReadMemory(utf8Text.data(), static_cast<int>(utf8Text.size()), nullptr, "UTF-8",
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC));
}

xmlNode* RuleXmlDocument::Root() const { return m_doc ? xmlDocGetRootElement(m_doc.get()) : nullptr; }

std::string RuleXmlName(const xmlNode* node) {
    if (!node || !node->name) return std::string();
    return reinterpret_cast<const char*>(node->name);
}

std::string RuleXmlAttribute(const xmlNode* node, const char* name) {
    if (!node || node->type != XML_ELEMENT_NODE) return std::string();
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (!value) return std::string();
    std::string text(reinterpret_cast<const char*>(value));
    // xmlGetProp returns a fresh allocation that the caller must release with xmlFree.
    xmlFree(value);
    return text;
}

std::vector<xmlNode*> RuleXmlChildElements(const xmlNode* node) {
    std::vector<xmlNode*> children;
    if (!node) return children;
    for (xmlNode* child = node->children; child; child = child->next) {
        if (child->type == XML_ELEMENT_NODE) children.push_back(child);
    }
    return children;
}

xmlNode* RuleXmlFirstChild(const xmlNode* node, const char* name) {
    for (xmlNode* child : RuleXmlChildElements(node)) {
        if (std::strcmp(reinterpret_cast<const char*>(child->name), name) == 0) return child;
    }
    return nullptr;
}
