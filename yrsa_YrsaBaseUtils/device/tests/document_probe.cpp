// Runs one result-document writer in a process of its own, so tests can see exactly what reaches standard output
// and the output file.
//   yrsa_device_document_probe inventory|update empty|sample [output file]
// Exits 0 when the writer says the document was written, else 3 with the writer's cause on standard error.
#include "yrsa_YrsaBaseUtils/device/inventory_xml_writer.h"
#include "yrsa_YrsaBaseUtils/device/tests/sample_records.h"
#include "yrsa_YrsaBaseUtils/device/update_xml_writer.h"

#include <cstring>
#include <iostream>

int main(int argc, char* argv[]) {
    if (argc < 3 || argc > 4) {
        std::cerr << "usage: yrsa_device_document_probe inventory|update empty|sample [output file]\n";
        return 2;
    }
    const bool inventory = std::strcmp(argv[1], "inventory") == 0;
    device_test::RecordList records;
    if (std::strcmp(argv[2], "sample") == 0) {
        if (inventory)
            device_test::buildSampleInventory(records);
        else
            device_test::buildSampleUpdate(records);
    }
    std::unique_ptr<IDeviceXMLWriter> writer;
    if (inventory)
        writer = std::make_unique<CInventoryXMLWriter>();
    else
        writer = std::make_unique<CUpdateXMLWriter>();
    const bool ok = writer->GetXML(records.list(), argc == 4 ? argv[3] : "");
    if (!ok) std::cerr << writer->Failure() << '\n';
    writer.reset();
    return ok ? 0 : 3;
}
