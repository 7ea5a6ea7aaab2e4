/*
 * Reads documents back with independent tools: a file path goes to the xmllint program in a child
 * process, while document text is parsed in memory by libxml2 and then queried or walked. The
 * in-memory readers parse anew on each call and copy their results into standard strings before
 * the tree is freed, so callers never hold libxml2 memory.
 */
#include "yrsa_YrsaBaseUtils/device/tests/document_checks.h"

#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <chrono>
#include <memory>

namespace device_test {

namespace {

struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

// Null when the text is not well formed, because recovery is not requested. The options silence
// the parser's own messages and forbid network access.
DocPtr parse(const std::string& document) {
    return DocPtr(xmlReadMemory(document.data(), static_cast<int>(document.size()), "document.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

}  // namespace

std::string xmllintComplaints(const std::string& path) {
    auto r = sysio::spawn({"xmllint", "--noout", path}, {.timeout = std::chrono::seconds(60)});
    if (!r.started) return "xmllint did not start";
    if (r.exit_code() != 0) return "xmllint exit " + std::to_string(r.exit_code()) + ": " + r.err;
    // Usually empty, but warnings printed despite exit code 0 are still returned as complaints.
    return r.err;
}

std::optional<std::string> xpathText(const std::string& document, const std::string& expression) {
    DocPtr doc = parse(document);
    if (!doc) return std::nullopt;
    // Declared after doc so that it is destroyed first; the context refers to the tree.
    std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> ctx(xmlXPathNewContext(doc.get()),
                                                                           &xmlXPathFreeContext);
    // string() takes the first matching node and turns an empty match into "". A missing attribute
    // therefore gives an empty string, not nullopt.
    const std::string wrapped = "string(" + expression + ")";
    std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> result(
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(wrapped.c_str()), ctx.get()), &xmlXPathFreeObject);
    if (!result || result->type != XPATH_STRING || result->stringval == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(result->stringval));
}

std::optional<std::vector<std::string>> rootChildren(const std::string& document) {
    DocPtr doc = parse(document);
    if (!doc) return std::nullopt;
    std::vector<std::string> names;
    // Text and comments between the elements are skipped; repeated names are kept.
    for (xmlNode* n = xmlDocGetRootElement(doc.get())->children; n != nullptr; n = n->next)
        if (n->type == XML_ELEMENT_NODE) names.emplace_back(reinterpret_cast<const char*>(n->name));
    return names;
}

}  // namespace device_test
