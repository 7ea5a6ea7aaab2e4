// Writing the copy manifest.
#include "yrsa_Trako/copy_manifest.h"

#include "yrsa_Trako/trako_debug_log.h"
#include "yrsa_YrsaBaseUtils/device/xml_escape.h"

#include <string>

namespace {

// One element with escaped text, start tag and end tag on the same line.
std::string element(const char* name, const std::string& text) {
    return std::string("<") + name + ">" + XmlEscape(text) + "</" + name + ">";
}

// The Algorithm element of a digest type; the signature type names none.
const char* algorithmElement(digestType digest) {
    switch (digest) {
    case DIGEST_SHA1: return "<Algorithm>SHA1</Algorithm>";
    case DIGEST_MD5: return "<Algorithm>MD5</Algorithm>";
    case DIGEST_SHA256: return "<Algorithm>SHA256</Algorithm>";
    default: return nullptr;
    }
}

// What follows the first "/" of a path; the whole path when it has none.
std::string afterFirstSlash(const std::string& path) {
    const size_t slash = path.find('/');
    // "kov022/a/b.xml" gives "a/b.xml", and a path that ends at its first slash gives an empty
    // text.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `source` and `destination` are the texts AddCfgEntry picked for the mode and can differ from the
// entry's own fields. The line feeds between elements vary by mode and belong to the digested
// bytes, so evening them out changes the manifest's digest.
std::string children(const cfgEntry& entry, const std::string& source, const std::string& destination) {
    // Returns before the Hash and Algorithm elements, so a signed archive's entry has neither.
    // "kov022/pkg/a.zip" becomes "kov022/."; a destination without a slash is kept whole before
    // "/." is added.
    if (entry.mode == XML_MODE_SIGNEDUNZIP) {
        // The archive unpacks into the root of the destination's partition.
        return element("Source", source) + element("Destination", destination.substr(0, destination.find('/')) + "/.") +
               "<Mode>signedunzip</Mode>";
    }
    // Written even when the entry has no digest, as for moves and deletions, which then get an
    // empty Hash element.
    std::string text = element("Hash", entry.hash);
    switch (entry.mode) {
    case XML_MODE_FILECOPY:
        text += element("Source", source);
        // AddFile sets the flag for SHA-256 entries. Their Algorithm element still follows,
        // because the test below looks at `destination`, not at the flag.
        if (!entry.omitDestination) text += element("Destination", destination);
        text += "<Mode>filecopy</Mode>";
        break;
    case XML_MODE_DIRCOPY:
        text += element("SourceKOBAL", destination) + "\n" + element("Destination", destination) + "\n" +
                "<Mode>dircopy</Mode>\n";
        break;
    case XML_MODE_FILEMOVE:
        // Takes the entry's own source, because `source` may hold the tail of the destination when
        // `useSourcePath` is false.
        text += element("SourceKOBAL", entry.source) + "\n" + element("Destination", destination) + "\n" +
                "<Mode>filemove</Mode>\n";
        break;
    case XML_MODE_DIRMOVE:
        text += element("SourceKOBAL", entry.source) + "\n" + element("Destination", destination) +
                "<Mode>dirmove</Mode>\n";
        break;
    case XML_MODE_FILEDELETE:
        text += element("Destination", destination) + "\n<Mode>filedelete</Mode>\n";
        break;
    case XML_MODE_DIRDELETE:
        text += element("Destination", destination) + "\n<Mode>dirdelete</Mode>\n";
        break;
    case XML_MODE_FILEAPPEND:
        text += element("Source", source) + element("Destination", destination) + "<Mode>fileappend</Mode>";
        break;
    case XML_MODE_DIRMAKE:
        text += element("Destination", destination) + "<Mode>dirmake</Mode>\n";
        break;
    case XML_MODE_SSIB:
        // Here `destination` holds the request's bare file name, set in AddCfgEntry.
        text += element("Source", destination) + "\n<Mode>ssib</Mode>\n";
        break;
    default:
        break;
    }
    // Entries whose destination is empty, such as the maintenance requests AddFile lists, end
    // after their Hash element.
    if (!destination.empty()) {
        if (const char* algorithm = algorithmElement(entry.digest)) text += std::string(algorithm) + "\n";
    }
    return text;
}

}  // namespace

void AddCfgHdr(std::ostream& manifest) {
    KOBAL_LOG("Adding the config file header");
    manifest << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" << std::flush;
    manifest << "<KOBAL_Update>\n";
}

bool AddCfgEntry(std::ostream& manifest, cfgEntry entry, bool useSourcePath) {
    try {
        const std::string source = useSourcePath ? entry.source : afterFirstSlash(entry.destination);
        std::string destination = entry.destination;
        // AddFile stores the folder to delete as the source and leaves the destination empty.
        if (entry.mode == XML_MODE_DIRDELETE) destination = entry.source;
        // "/tmp/x/ssibinput.xml" gives "ssibinput.xml". Without a slash, rfind's npos plus 1 wraps
        // to 0 and the whole name stays.
        if (entry.mode == XML_MODE_SSIB) destination = entry.source.substr(entry.source.rfind('/') + 1);
        manifest << "\t<File order=\"" << entry.seqNum << "\">" << children(entry, source, destination)
                 << "</File>\n";
        // A stream by default only records a failed write, so its state is turned into an
        // exception here to share the handler below. Nothing is flushed, so a later flush can
        // still fail after true was returned.
        if (!manifest) throw std::ios_base::failure("manifest not written");
        return true;
    } catch (...) {
        try {
            KOBAL_LOG("doCopy failed");
        } catch (...) {
            // No memory even for the line: the result says it all.
        }
        return false;
    }
}
