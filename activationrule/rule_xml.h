#pragma once

// The few libxml2 operations the rule parser and the engine need. Documents are parsed strictly (a text that is
// not well-formed gives no document), from UTF-8 whatever their declaration names, without network access, DTD
// loading or entity substitution.

#include <libxml/tree.h>

#include <memory>
#include <string>
#include <vector>

class RuleXmlDocument {
public:
    explicit RuleXmlDocument(const std::string& utf8Text);

    // The root element, or null when the text did not parse.
    xmlNode* Root() const;

private:
    struct Free {
        void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
    };
    std::unique_ptr<xmlDoc, Free> m_doc;
};

// The node's local name; empty for null.
std::string RuleXmlName(const xmlNode* node);
// The attribute's value, entity references substituted; empty when absent (or for null).
std::string RuleXmlAttribute(const xmlNode* node, const char* name);
// The element children of a node in document order (text, comment and other nodes left out).
std::vector<xmlNode*> RuleXmlChildElements(const xmlNode* node);
// The first element child with the name, or null.
xmlNode* RuleXmlFirstChild(const xmlNode* node, const char* name);
